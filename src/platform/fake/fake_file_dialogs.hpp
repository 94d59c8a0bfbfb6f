#pragma once
// An in-memory FileDialogs for tests: answers with a scripted path, a cancel or an
// error, and records every request.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialogs.hpp"
#include "platform/folder_picker.hpp"

namespace qvx::platform::fake {

class FakeFileDialogs final : public FileDialogs, public FolderPicker {
public:
    Result<std::optional<std::string>> save_file(const SaveFileRequest& request) override;
    // Answers with the same scripted path, cancel or error as the save dialog.
    Result<std::optional<std::string>> open_file(const OpenFileRequest& request) override;
    Result<std::optional<std::string>> pick_folder() override;

    // The answer of the next folder pickers (the default is a cancel).
    void answer_folder(std::optional<std::string> folder);
    std::size_t folder_requests();

    // The answer of the next dialogs (the default is a cancel).
    void answer_path(std::string path);
    void answer_cancel();
    void answer_error(std::string error);

    std::vector<SaveFileRequest> requests();
    std::vector<OpenFileRequest> open_requests();

private:
    std::mutex mutex_;
    std::optional<std::string> path_;
    std::optional<std::string> error_;
    std::vector<SaveFileRequest> requests_;
    std::vector<OpenFileRequest> open_requests_;
    std::optional<std::string> folder_;
    std::size_t folder_requests_ = 0;
};

}  // namespace qvx::platform::fake
