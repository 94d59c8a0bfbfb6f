#include "platform/linux/file_dialogs_gtk.hpp"

#include <future>

#include <gtk/gtk.h>

#include "platform/folder_picker.hpp"
#include "platform/linux/main_thread.hpp"

namespace qvx::platform::linux_gtk {

namespace {

using Answer = std::optional<std::string>;

struct PendingSave {
    std::promise<Answer> answer;
    GtkFileChooserNative* dialog = nullptr;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingSave*>(data);
    Answer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            answer = std::string(file);
            g_free(file);
        }
    }
    pending->answer.set_value(std::move(answer));
    g_object_unref(pending->dialog);
    delete pending;
}

void show_folder_dialog(PendingSave* pending) {
    pending->dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_save_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
}

void show_save_dialog(const SaveFileRequest& request, PendingSave* pending) {
    const char* title = request.title ? request.title->c_str() : nullptr;
    pending->dialog = gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    if (request.start_dir) gtk_file_chooser_set_current_folder(chooser, request.start_dir->c_str());
    for (const auto& filter : request.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_save_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
}

class GtkFileDialogs final : public FileDialogs, public FolderPicker {
public:
    Result<std::optional<std::string>> save_file(const SaveFileRequest& request) override {
        // The answer comes from the main loop, which this thread would be blocking.
        if (on_main_thread()) return fail("the save dialog cannot wait on the main thread");
        auto* pending = new PendingSave;
        std::future<Answer> answer = pending->answer.get_future();
        post_to_main_loop([request, pending] { show_save_dialog(request, pending); });
        return answer.get();
    }

    Result<std::optional<std::string>> pick_folder() override {
        if (on_main_thread()) return fail("the folder dialog cannot wait on the main thread");
        auto* pending = new PendingSave;
        std::future<Answer> answer = pending->answer.get_future();
        post_to_main_loop([pending] { show_folder_dialog(pending); });
        return answer.get();
    }
};

}  // namespace

std::shared_ptr<FileDialogs> make_gtk_file_dialogs() { return std::make_shared<GtkFileDialogs>(); }

}  // namespace qvx::platform::linux_gtk
