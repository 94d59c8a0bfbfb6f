/*
 * Answers dialog requests at once from scripted state and logs them. The save and open dialogs
 * share one path and one error but keep separate request logs, while the folder picker has its own
 * answer and only a counter.
 */
#include "platform/fake/fake_file_dialogs.hpp"

namespace qvx::platform::fake {

Result<std::optional<std::string>> FakeFileDialogs::save_file(const SaveFileRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The error wins over any path, and it stays set, so each later save or open fails until
    // answer_path or answer_cancel clears it.
    if (error_) return fail(*error_);
    return path_;
}

Result<std::optional<std::string>> FakeFileDialogs::open_file(const OpenFileRequest& request) {
    std::lock_guard lock(mutex_);
    open_requests_.push_back(request);
    if (error_) return fail(*error_);
    return path_;
}

std::vector<OpenFileRequest> FakeFileDialogs::open_requests() {
    std::lock_guard lock(mutex_);
    return open_requests_;
}

void FakeFileDialogs::answer_path(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    // A leftover error would otherwise still hide the new path.
    error_.reset();
}

void FakeFileDialogs::answer_cancel() {
    std::lock_guard lock(mutex_);
    // An empty path is how a cancel is told: the dialog succeeds but yields no value.
    path_.reset();
    error_.reset();
}

void FakeFileDialogs::answer_error(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<SaveFileRequest> FakeFileDialogs::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

Result<std::optional<std::string>> FakeFileDialogs::pick_folder() {
    std::lock_guard lock(mutex_);
    ++folder_requests_;
    // The scripted error is not consulted here, so answer_error leaves folder picks unaffected.
    return folder_;
}

void FakeFileDialogs::answer_folder(std::optional<std::string> folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
}

std::size_t FakeFileDialogs::folder_requests() {
    std::lock_guard lock(mutex_);
    return folder_requests_;
}

}  // namespace qvx::platform::fake
