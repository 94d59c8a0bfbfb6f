/*
 * Keeps autostart entries as flags under one mutex. enable() and disable() change only the user's
 * entry, while entry_present() also counts the machine-wide one. The setters change flags
 * directly, without logging a call or meeting a scripted failure.
 */
#include "platform/fake/fake_autostart.hpp"

namespace qvx::platform::fake {

Result<void> FakeAutostart::enable() {
    std::lock_guard lock(mutex_);
    // Logged before the failure check, so failed attempts appear in calls() too; the flags then
    // stay unchanged.
    calls_.push_back("enable");
    if (enable_error_) return fail(*enable_error_);
    user_entry_ = true;
    user_entry_outdated_ = false;
    return ok();
}

Result<void> FakeAutostart::disable() {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable");
    if (disable_error_) return fail(*disable_error_);
    // A machine-wide entry does not help here: with only that one present, disable() fails and
    // entry_present() still answers true.
    if (!user_entry_) return fail("autostart entry not found");
    user_entry_ = false;
    return ok();
}

Result<bool> FakeAutostart::entry_present() {
    std::lock_guard lock(mutex_);
    if (lookup_error_) return fail(*lookup_error_);
    return user_entry_ || machine_entry_;
}

Result<bool> FakeAutostart::user_entry_outdated() {
    std::lock_guard lock(mutex_);
    if (lookup_error_) return fail(*lookup_error_);
    // The outdated flag survives disable() but is hidden while there is no user entry.
    return user_entry_ && user_entry_outdated_;
}

void FakeAutostart::set_user_entry_outdated(bool outdated) {
    std::lock_guard lock(mutex_);
    user_entry_outdated_ = outdated;
}

void FakeAutostart::set_user_entry(bool present) {
    std::lock_guard lock(mutex_);
    user_entry_ = present;
}
void FakeAutostart::set_machine_entry(bool present) {
    std::lock_guard lock(mutex_);
    machine_entry_ = present;
}
void FakeAutostart::fail_enable(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    enable_error_ = std::move(error);
}
void FakeAutostart::fail_disable(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    disable_error_ = std::move(error);
}
void FakeAutostart::fail_lookup(std::optional<std::string> error) {
    // Makes both entry_present() and user_entry_outdated() fail until it is reset with nullopt.
    std::lock_guard lock(mutex_);
    lookup_error_ = std::move(error);
}
bool FakeAutostart::user_entry() {
    std::lock_guard lock(mutex_);
    return user_entry_;
}
std::vector<std::string> FakeAutostart::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace qvx::platform::fake
