#pragma once
// An in-memory credential store for tests: entries by (service, account), a count of
// every call, and failures a test injects per operation.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace qvx::platform::fake {

class FakeSecretStore final : public SecretStore {
public:
    SecretReadResult read(std::string_view service, std::string_view account) override;
    SecretWriteResult write(std::string_view service, std::string_view account, std::string_view secret,
                            std::string_view label) override;
    SecretDeleteResult remove(std::string_view service, std::string_view account) override;
    // Unlocks a locked store unless an unlock failure is injected.
    SecretWriteResult unlock() override;
    // Listing fails like a read (injected read failure, locked store).
    SecretListResult list_accounts(std::string_view service) override;
    // Counted apart from reads; fails like a read; while locked an entry that exists is present
    // but locked.
    SecretProbeResult probe(std::string_view service, std::string_view account) override;
    // Fails while a service-check failure is injected.
    SecretWriteResult check_service() override;

    // Puts raw bytes in place, as another program could have (no call is counted).
    void put(const std::string& service, const std::string& account, std::string bytes);
    std::optional<std::string> get(const std::string& service, const std::string& account) const;
    std::size_t size() const;

    // Every later call of that operation fails this way until cleared (nullopt).
    void fail_reads(std::optional<SecretStoreError> error);
    void fail_writes(std::optional<SecretStoreError> error);
    void fail_deletes(std::optional<SecretStoreError> error);
    void fail_unlocks(std::optional<SecretStoreError> error);
    void fail_service_checks(std::optional<SecretStoreError> error);
    // While locked every read, write and delete answers no access.
    void set_locked(bool locked);
    bool locked() const;

    std::size_t reads() const;
    std::size_t writes() const;
    std::size_t deletes() const;
    std::size_t unlocks() const;
    std::size_t probes() const;

private:
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, std::string> entries_;
    std::optional<SecretStoreError> read_error_, write_error_, delete_error_, unlock_error_, service_error_;
    bool locked_ = false;
    std::size_t reads_ = 0, writes_ = 0, deletes_ = 0, unlocks_ = 0, probes_ = 0;
};

}  // namespace qvx::platform::fake
