#include "platform/linux/file_dialogs_gtk.hpp"

#include <future>

#include <gtk/gtk.h>

#include "platform/folder_picker.hpp"
#include "platform/linux/main_thread.hpp"

namespace qvx::platform::linux_gtk {

namespace {

using Answer = std::optional<std::string>;

struct PendingDialog {
    std::promise<Answer> answer;
    GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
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

// The request's filters on the chooser (each takes the filter's floating reference).
template <class Request>
void add_filters(GtkFileChooser* chooser, const Request& request) {
    for (const auto& filter : request.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

// Shows the dialog without blocking the main loop; `on_answer` gets `pending` back.
void present_dialog(GtkFileChooserNative* dialog, GCallback on_answer, gpointer pending) {
    g_signal_connect(dialog, "response", on_answer, pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// An open dialog for one file or several, with the request's title and filters.
GtkFileChooserNative* new_open_dialog(const OpenFileRequest& request, bool several) {
    const char* title = request.title ? request.title->c_str() : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), several ? TRUE : FALSE);
    add_filters(GTK_FILE_CHOOSER(dialog), request);
    return dialog;
}

// The folder picker has nothing to ask for but the folder.
struct FolderRequest {};

void show_folder_dialog(const FolderRequest&, PendingDialog* pending) {
    pending->dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    present_dialog(pending->dialog, G_CALLBACK(on_response), pending);
}

void show_save_dialog(const SaveFileRequest& request, PendingDialog* pending) {
    const char* title = request.title ? request.title->c_str() : nullptr;
    pending->dialog = gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    if (request.start_dir) gtk_file_chooser_set_current_folder(chooser, request.start_dir->c_str());
    add_filters(chooser, request);
    present_dialog(pending->dialog, G_CALLBACK(on_response), pending);
}

void show_open_dialog(const OpenFileRequest& request, PendingDialog* pending) {
    pending->dialog = new_open_dialog(request, false);
    present_dialog(pending->dialog, G_CALLBACK(on_response), pending);
}

// Several files: the paths in the order the dialog gives them.
struct PendingFiles {
    std::promise<std::vector<std::string>> answer;
    GtkFileChooserNative* dialog = nullptr;
};

void on_files_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingFiles*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it; it = it->next) {
            paths.emplace_back(static_cast<const char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
    }
    pending->answer.set_value(std::move(paths));
    g_object_unref(pending->dialog);
    delete pending;
}

void show_open_files_dialog(const OpenFileRequest& request, PendingFiles* pending) {
    pending->dialog = new_open_dialog(request, true);
    present_dialog(pending->dialog, G_CALLBACK(on_files_response), pending);
}

Result<std::vector<std::string>> run_files_dialog(const OpenFileRequest& request) {
    if (on_main_thread()) return fail("a file dialog cannot wait on the main thread");
    auto* pending = new PendingFiles;
    auto answer = pending->answer.get_future();
    post_to_main_loop([request, pending] { show_open_files_dialog(request, pending); });
    return answer.get();
}

template <typename Request>
Result<Answer> run_dialog(const Request& request, void (*show)(const Request&, PendingDialog*)) {
    // The answer comes from the main loop, which this thread would be blocking.
    if (on_main_thread()) return fail("a file dialog cannot wait on the main thread");
    auto* pending = new PendingDialog;
    std::future<Answer> answer = pending->answer.get_future();
    post_to_main_loop([request, pending, show] { show(request, pending); });
    return answer.get();
}

class GtkFileDialogs final : public FileDialogs, public FolderPicker {
public:
    Result<std::optional<std::string>> save_file(const SaveFileRequest& request) override {
        return run_dialog(request, &show_save_dialog);
    }
    Result<std::optional<std::string>> open_file(const OpenFileRequest& request) override {
        return run_dialog(request, &show_open_dialog);
    }
    Result<std::vector<std::string>> open_files(const OpenFileRequest& request) override {
        return run_files_dialog(request);
    }
    Result<std::optional<std::string>> pick_folder() override { return run_dialog(FolderRequest{}, &show_folder_dialog); }
};

class AnsweringFileDialogs final : public FileDialogs, public FolderPicker {
public:
    explicit AnsweringFileDialogs(std::string path) : path_(std::move(path)) {}
    Result<std::optional<std::string>> save_file(const SaveFileRequest&) override { return path_; }
    Result<std::optional<std::string>> open_file(const OpenFileRequest&) override { return path_; }
    Result<std::optional<std::string>> pick_folder() override { return path_; }

private:
    std::optional<std::string> path_;
};

}  // namespace

std::shared_ptr<FileDialogs> make_gtk_file_dialogs() { return std::make_shared<GtkFileDialogs>(); }

std::shared_ptr<FileDialogs> make_answering_file_dialogs(std::string path) {
    return std::make_shared<AnsweringFileDialogs>(std::move(path));
}

}  // namespace qvx::platform::linux_gtk
