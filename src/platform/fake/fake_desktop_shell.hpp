#pragma once
// An in-memory DesktopShell for tests: records every call and can be told to fail.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace qvx::platform::fake {

class FakeDesktopShell final : public DesktopShell {
public:
    struct Call {
        std::string operation;  // "open_target", "reveal_file" or "open_folder"
        std::string target;     // the text or path as handed over
        bool operator==(const Call&) const = default;
    };

    Result<void> open_target(const std::string& target) override;
    Result<void> reveal_file(const std::filesystem::path& file) override;
    Result<void> open_folder(const std::filesystem::path& folder) override;

    // Every following call fails with this error (nullopt: they succeed again).
    // A failed call is still recorded.
    void fail_with(std::optional<std::string> error);
    std::vector<Call> calls();

private:
    Result<void> record(std::string operation, std::string target);

    std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<Call> calls_;
};

}  // namespace qvx::platform::fake
