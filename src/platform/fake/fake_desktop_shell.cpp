/*
 * Logs each shell request and answers it from a script; the three operations differ only in the
 * name they pass to record, and nothing is really opened.
 */
#include "platform/fake/fake_desktop_shell.hpp"

namespace qvx::platform::fake {

Result<void> FakeDesktopShell::open_target(const std::string& target) { return record("open_target", target); }

Result<void> FakeDesktopShell::reveal_file(const std::filesystem::path& file) {
    return record("reveal_file", file.string());
}

Result<void> FakeDesktopShell::open_folder(const std::filesystem::path& folder) {
    return record("open_folder", folder.string());
}

void FakeDesktopShell::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<FakeDesktopShell::Call> FakeDesktopShell::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Appends the call and picks its answer under one lock, so a concurrent fail_with lands either
// wholly before or wholly after a given call.
Result<void> FakeDesktopShell::record(std::string operation, std::string target) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::move(operation), std::move(target)});
    if (error_) return fail(*error_);
    return ok();
}

}  // namespace qvx::platform::fake
