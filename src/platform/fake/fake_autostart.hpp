#pragma once
// An in-memory Autostart for tests: the user's and the machine-wide entry as
// flags, scripted failures, and the calls made.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/autostart.hpp"

namespace qvx::platform::fake {

class FakeAutostart final : public Autostart {
public:
    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> entry_present() override;
    Result<bool> user_entry_outdated() override;

    void set_user_entry(bool present);
    void set_machine_entry(bool present);
    // The user's entry starts another executable (enable() brings it up to date).
    void set_user_entry_outdated(bool outdated);
    // Scripted failures (nullopt: none).
    void fail_enable(std::optional<std::string> error);
    void fail_disable(std::optional<std::string> error);
    void fail_lookup(std::optional<std::string> error);

    bool user_entry();
    // "enable" / "disable", in call order.
    std::vector<std::string> calls();

private:
    std::mutex mutex_;
    bool user_entry_ = false;
    bool machine_entry_ = false;
    bool user_entry_outdated_ = false;
    std::optional<std::string> enable_error_, disable_error_, lookup_error_;
    std::vector<std::string> calls_;
};

}  // namespace qvx::platform::fake
