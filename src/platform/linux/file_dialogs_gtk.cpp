#include "platform/linux/file_dialogs_gtk.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtk/gtk.h>

#include "platform/folder_picker.hpp"
#include "platform/linux/main_thread.hpp"

namespace qvx::platform::linux_gtk {

namespace {

using Answer = std::optional<std::string>;

// One dialog and the task waiting for its answer. The answer is given once: by the user,
// or "cancelled" when the program ends with the dialog still open.
struct PendingDialog {
    std::promise<std::vector<std::string>> answer;
    GtkFileChooserNative* dialog = nullptr;  // main thread only
    bool answered = false;                   // under DialogRegistry::mutex
};
using PendingPtr = std::shared_ptr<PendingDialog>;

struct DialogRegistry {
    std::mutex mutex;
    bool closed = false;  // the program ends: no dialog opens any more
    std::vector<PendingPtr> open;

    // Takes the answer's turn; false when it was given already.
    bool take(const PendingPtr& pending) {
        std::lock_guard lock(mutex);
        if (pending->answered) return false;
        pending->answered = true;
        std::erase(open, pending);
        return true;
    }
};
using RegistryPtr = std::shared_ptr<DialogRegistry>;

// What the "response" handler holds.
struct ResponseTarget {
    RegistryPtr registry;
    PendingPtr pending;
};

void free_response_target(gpointer data, GClosure*) { delete static_cast<ResponseTarget*>(data); }

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* target = static_cast<ResponseTarget*>(data);
    PendingPtr pending = target->pending;
    if (!target->registry->take(pending)) return;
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
    // The emission holds the dialog until the handler returns; then it and `target` go.
    GtkFileChooserNative* own = pending->dialog;
    pending->dialog = nullptr;
    g_object_unref(own);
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

GtkFileChooserNative* new_dialog(const FolderRequest&) {
    return gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
}

GtkFileChooserNative* new_dialog(const SaveFileRequest& request) {
    const char* title = request.title ? request.title->c_str() : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    if (request.start_dir) gtk_file_chooser_set_current_folder(chooser, request.start_dir->c_str());
    add_filters(chooser, request);
    return dialog;
}

struct OneFile {
    OpenFileRequest request;
};
struct SeveralFiles {
    OpenFileRequest request;
};
GtkFileChooserNative* new_dialog(const OneFile& one) { return new_open_dialog(one.request, false); }
GtkFileChooserNative* new_dialog(const SeveralFiles& several) { return new_open_dialog(several.request, true); }

// Shows the dialog on the main loop and waits for its answer: the chosen paths, none when
// the user cancelled or the program ended first.
template <typename Request>
Result<std::vector<std::string>> run_dialog(const RegistryPtr& registry, Request request) {
    // The answer comes from the main loop, which this thread would be blocking.
    if (on_main_thread()) return fail("a file dialog cannot wait on the main thread");
    auto pending = std::make_shared<PendingDialog>();
    auto answer = pending->answer.get_future();
    {
        std::lock_guard lock(registry->mutex);
        if (registry->closed) return std::vector<std::string>{};
        registry->open.push_back(pending);
    }
    post_to_main_loop([registry, pending, request = std::move(request)] {
        {
            std::lock_guard lock(registry->mutex);
            if (pending->answered) return;  // closed before it could open
        }
        pending->dialog = new_dialog(request);
        g_signal_connect_data(pending->dialog, "response", G_CALLBACK(on_response),
                              new ResponseTarget{registry, pending}, free_response_target, GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), FALSE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
    });
    return answer.get();
}

Result<Answer> first_path(Result<std::vector<std::string>> paths) {
    if (!paths) return tl::unexpected(paths.error());
    if (paths->empty()) return Answer{};
    return Answer{std::move(paths->front())};
}

class GtkFileDialogs final : public FileDialogs, public FolderPicker {
public:
    Result<std::optional<std::string>> save_file(const SaveFileRequest& request) override {
        return first_path(run_dialog(registry_, request));
    }
    Result<std::optional<std::string>> open_file(const OpenFileRequest& request) override {
        return first_path(run_dialog(registry_, OneFile{request}));
    }
    Result<std::vector<std::string>> open_files(const OpenFileRequest& request) override {
        return run_dialog(registry_, SeveralFiles{request});
    }
    Result<std::optional<std::string>> pick_folder() override {
        return first_path(run_dialog(registry_, FolderRequest{}));
    }

    void close_open_dialogs() override {
        std::vector<PendingPtr> open;
        {
            std::lock_guard lock(registry_->mutex);
            registry_->closed = true;
            open.swap(registry_->open);
            for (auto& pending : open) pending->answered = true;
        }
        for (auto& pending : open) {
            pending->answer.set_value({});
            if (GtkFileChooserNative* dialog = pending->dialog) {
                pending->dialog = nullptr;
                gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
                gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
                g_object_unref(dialog);
            }
        }
    }

private:
    RegistryPtr registry_ = std::make_shared<DialogRegistry>();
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
