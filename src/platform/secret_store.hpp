#pragma once
// The credential store of the operating system: secrets kept by (service, account).
// A backend answers each call with one of four results: found, not found, unavailable
// (no store to talk to) or no access (the store is there but refuses: locked, denied).
// Backends never fall back to any other place to keep a secret.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qvx::platform {

enum class SecretFailure {
    Unavailable,  // no session bus, no secret service, no keyring, no answer in time
    NoAccess,     // the collection is locked and stays locked, or access was denied
};

struct SecretStoreError {
    SecretFailure kind = SecretFailure::Unavailable;
    std::string detail;  // the backend's own description, never a secret
};

// Found: the stored bytes; not found: nothing.
using SecretReadResult = tl::expected<std::optional<std::string>, SecretStoreError>;
using SecretWriteResult = tl::expected<void, SecretStoreError>;
// true: an entry was removed; false: there was none.
using SecretDeleteResult = tl::expected<bool, SecretStoreError>;
// The accounts of every entry of one service.
using SecretListResult = tl::expected<std::vector<std::string>, SecretStoreError>;

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Calls may block for a while (the store may ask the user to unlock); callers run
    // them off the window thread. Any number of threads may call at once.
    virtual SecretReadResult read(std::string_view service, std::string_view account) = 0;
    // `label` is the entry's human-readable name in the store's own manager.
    virtual SecretWriteResult write(std::string_view service, std::string_view account, std::string_view secret,
                                    std::string_view label) = 0;
    virtual SecretDeleteResult remove(std::string_view service, std::string_view account) = 0;
    // Unlocks what holds the entries, letting the store ask the user where it does so.
    // Succeeds when nothing is locked; a store without locks has nothing to do.
    virtual SecretWriteResult unlock() { return {}; }
    // The accounts the service holds entries for (without their secrets). A store that
    // cannot list answers with none.
    virtual SecretListResult list_accounts(std::string_view service) { return std::vector<std::string>{}; }
};

}  // namespace qvx::platform
