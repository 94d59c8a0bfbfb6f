/*
 * Keeps secrets in a map keyed by service and account, behind one mutex. The operations share an
 * order: count the call if it has a counter, return an injected error if one is set, then check
 * the lock where it matters, and only then touch the entries. Injected errors are copied out, so
 * they persist until cleared. The put, get and size helpers skip counters, errors and the lock,
 * which lets a test arrange and inspect entries in any state.
 */
#include "platform/fake/fake_secret_store.hpp"

namespace qvx::platform::fake {

namespace {
SecretStoreError locked_error() { return {SecretFailure::NoAccess, "the collection is locked"}; }
}  // namespace

SecretReadResult FakeSecretStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // Counted before any failure, so reads() gives attempts, not successes.
    ++reads_;
    // Checked ahead of the lock, so an injected error hides the locked one.
    if (read_error_) return tl::unexpected(*read_error_);
    if (locked_) return tl::unexpected(locked_error());
    auto it = entries_.find(Key{std::string(service), std::string(account)});
    // A missing entry is a success holding an empty optional, which keeps it distinct from a
    // failed read.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

SecretProbeResult FakeSecretStore::probe(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++probes_;
    if (read_error_) return tl::unexpected(*read_error_);
    // Existence is looked up before the lock state, so a locked store still answers Absent for an
    // unknown key instead of failing.
    if (!entries_.contains(Key{std::string(service), std::string(account)})) return SecretPresence::Absent;
    return locked_ ? SecretPresence::PresentLocked : SecretPresence::Present;
}

// Neither counted nor affected by the lock; only its own injected error makes it fail.
SecretWriteResult FakeSecretStore::check_service() {
    std::lock_guard lock(mutex_);
    if (service_error_) return tl::unexpected(*service_error_);
    return {};
}

void FakeSecretStore::fail_service_checks(std::optional<SecretStoreError> error) {
    std::lock_guard lock(mutex_);
    service_error_ = std::move(error);
}

// The last argument, the label, is ignored; an existing secret under the same key is overwritten.
SecretWriteResult FakeSecretStore::write(std::string_view service, std::string_view account, std::string_view secret,
                                         std::string_view) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (write_error_) return tl::unexpected(*write_error_);
    if (locked_) return tl::unexpected(locked_error());
    entries_[Key{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

SecretDeleteResult FakeSecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++deletes_;
    if (delete_error_) return tl::unexpected(*delete_error_);
    if (locked_) return tl::unexpected(locked_error());
    // The map erases 0 or 1 entries, so removing an unknown account succeeds with false.
    return entries_.erase(Key{std::string(service), std::string(account)}) > 0;
}

SecretWriteResult FakeSecretStore::unlock() {
    std::lock_guard lock(mutex_);
    ++unlocks_;
    // Returning here leaves locked_ as it was, so later reads keep failing.
    if (unlock_error_) return tl::unexpected(*unlock_error_);
    // Unlocking an open store also succeeds and is counted.
    locked_ = false;
    return {};
}

SecretListResult FakeSecretStore::list_accounts(std::string_view service) {
    std::lock_guard lock(mutex_);
    if (read_error_) return tl::unexpected(*read_error_);
    if (locked_) return tl::unexpected(locked_error());
    std::vector<std::string> accounts;
    // The map is ordered by service, then account, so the accounts of one service come out sorted
    // whatever order they were stored in.
    for (const auto& [key, value] : entries_)
        if (key.first == service) accounts.push_back(key.second);
    return accounts;
}

void FakeSecretStore::put(const std::string& service, const std::string& account, std::string bytes) {
    std::lock_guard lock(mutex_);
    entries_[Key{service, account}] = std::move(bytes);
}

std::optional<std::string> FakeSecretStore::get(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(Key{service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// Counts entries across all services.
std::size_t FakeSecretStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// This error also reaches probe and list_accounts, which share read_error_.
void FakeSecretStore::fail_reads(std::optional<SecretStoreError> error) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
}
void FakeSecretStore::fail_writes(std::optional<SecretStoreError> error) {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error);
}
void FakeSecretStore::fail_deletes(std::optional<SecretStoreError> error) {
    std::lock_guard lock(mutex_);
    delete_error_ = std::move(error);
}

void FakeSecretStore::fail_unlocks(std::optional<SecretStoreError> error) {
    std::lock_guard lock(mutex_);
    unlock_error_ = std::move(error);
}
// Sets the state directly: clearing it this way does not add to unlocks() and ignores an injected
// unlock failure.
void FakeSecretStore::set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}
bool FakeSecretStore::locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t FakeSecretStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}
std::size_t FakeSecretStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}
std::size_t FakeSecretStore::deletes() const {
    std::lock_guard lock(mutex_);
    return deletes_;
}

std::size_t FakeSecretStore::unlocks() const {
    std::lock_guard lock(mutex_);
    return unlocks_;
}

std::size_t FakeSecretStore::probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
}

}  // namespace qvx::platform::fake
