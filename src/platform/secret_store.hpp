#pragma once
// The credential store of the operating system: secrets kept by (service, account).
// A backend answers each call with one of these results: found, not found, no service (nothing
// on this system keeps secrets at all), unavailable (the store did not answer) or no access (the
// store is there but refuses: locked, denied).
// Backends never fall back to any other place to keep a secret.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qvx::platform {

enum class SecretFailure {
    Unavailable,  // the store could not be reached or did not answer in time
    NoAccess,     // the collection is locked and stays locked, or access was denied
    NoService,    // no session bus, or no secret service on it (none running, none to start)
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
// What a look at an entry tells without reading its secret.
enum class SecretPresence { Absent, Present, PresentLocked };
using SecretProbeResult = tl::expected<SecretPresence, SecretStoreError>;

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
    // Whether an entry exists, without asking the user anything: a locked entry is reported
    // as such instead of being unlocked. A store without locks reads the entry.
    virtual SecretProbeResult probe(std::string_view service, std::string_view account) {
        auto read = this->read(service, account);
        if (!read) return tl::unexpected(read.error());
        return read->has_value() ? SecretPresence::Present : SecretPresence::Absent;
    }
    // Whether there is a store to talk to at all; answers at once, without asking the user.
    virtual SecretWriteResult check_service() { return {}; }
};

}  // namespace qvx::platform
