#pragma once
// The operating system's file dialogs. On Linux: GtkFileChooserNative
// (platform/linux/file_dialogs_gtk.hpp), which uses the desktop portal where one
// runs. Tests use platform/fake/fake_file_dialogs.hpp.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx::platform {

struct FileFilter {
    std::string name;                     // shown to the user, e.g. "JSON"
    std::vector<std::string> extensions;  // without the dot, e.g. "json"
};

struct SaveFileRequest {
    std::string default_name;  // the proposed file name
    std::vector<FileFilter> filters;
    std::optional<std::string> title;       // none: the dialog's own
    std::optional<std::string> start_dir;   // none: the dialog's own
};

// Adds one file-type filter to a request.
inline void dialog_add_filter(SaveFileRequest& request, std::string name, std::vector<std::string> extensions) {
    request.filters.push_back(FileFilter{std::move(name), std::move(extensions)});
}

struct OpenFileRequest {
    std::vector<FileFilter> filters;
    std::optional<std::string> title;  // none: the dialog's own
};

inline void dialog_add_filter(OpenFileRequest& request, std::string name, std::vector<std::string> extensions) {
    request.filters.push_back(FileFilter{std::move(name), std::move(extensions)});
}

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Shows the save dialog (no parent window) and blocks the calling thread until the
    // user answers: the chosen path exactly as the dialog gives it, or none when the user
    // cancelled. Call it from a worker thread, never from the main (window) thread.
    virtual Result<std::optional<std::string>> save_file(const SaveFileRequest& request) = 0;
    // The same for choosing one existing file to open.
    virtual Result<std::optional<std::string>> open_file(const OpenFileRequest& request) = 0;
    // The same for choosing several files: the chosen paths, empty when the user
    // cancelled. Dialogs that choose one file at a time give that one.
    virtual Result<std::vector<std::string>> open_files(const OpenFileRequest& request) {
        auto one = open_file(request);
        if (!one) return tl::unexpected(one.error());
        std::vector<std::string> out;
        if (*one) out.push_back(std::move(**one));
        return out;
    }
    // At the end of the program (main thread, the loop has stopped): every open dialog is
    // closed and its caller answered as if the user had cancelled; later requests are
    // answered so at once.
    virtual void close_open_dialogs() {}
};

}  // namespace qvx::platform
