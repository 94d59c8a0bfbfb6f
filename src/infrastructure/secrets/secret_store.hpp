#pragma once
// The one gateway to the credential store for connection secrets: entry naming, the
// platform limits, reads, writes, deletes, the cached "is there a secret" probe, and
// the texts the commands return for each failure. Secret values never reach the log.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "platform/secret_store.hpp"

namespace qvx::infrastructure::secrets {

inline constexpr std::string_view kSecretService = "Quorvalentix";
inline constexpr std::string_view kApiKeyCategory = "api_key";
inline constexpr std::string_view kCustomFieldsCategory = "custom_fields";
// The failure of a save when no usable credential store exists; the suffix names the
// platform, whose locale key "error.secret.no_keyring.<suffix>" explains it.
inline constexpr std::string_view kNoKeyringText = "SECRET_STORE_NO_KEYRING:linux";
// The failure of a save, or of preparing the store, when the system has no keyring service at
// all (nothing a prompt could fix); explained by "error.secret.no_service.<suffix>".
inline constexpr std::string_view kNoServiceText = "SECRET_STORE_NO_SERVICE:linux";

// Limits checked before every call of the store, reads included.
inline constexpr std::size_t kMaxSecretUserBytes = 513;
inline constexpr std::size_t kMaxSecretTargetBytes = 32767;
inline constexpr std::size_t kMaxSecretCommentBytes = 256;
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

enum class CredentialErrorKind { Unavailable, NoAccess, NoEntry, BadEncoding, TooLong, NoService };

struct CredentialStoreError {
    CredentialErrorKind kind = CredentialErrorKind::Unavailable;
    std::string detail;         // unavailable, no access: the platform's text
    std::string attribute;      // too long
    std::size_t limit = 0;      // too long
    std::string display() const;
};

// "<connection id>::<category>", nothing escaped.
std::string secret_account_name(std::string_view connection_id, std::string_view category);
// The number of bytes the text takes as UTF-16 (invalid UTF-8 counts one unit per byte).
std::size_t utf16_byte_length(std::string_view utf8);

// Lower operations on one (service, account) pair.
using KeyringRead = tl::expected<std::optional<std::string>, CredentialStoreError>;
KeyringRead read_keyring_entry(platform::SecretStore& store, std::string_view service, std::string_view account);
tl::expected<void, CredentialStoreError> write_keyring_entry(platform::SecretStore& store, std::string_view service,
                                                             std::string_view account, std::string_view secret);
enum class DeleteOutcome { Deleted, NotFound, Failed };
struct KeyringDelete {
    DeleteOutcome outcome = DeleteOutcome::Deleted;
    std::string error;  // Failed: the error's display text
};
KeyringDelete delete_keyring_entry(platform::SecretStore& store, std::string_view service, std::string_view account);
void clear_secret_probe_cache();
std::uint64_t secret_probe_cache_generation();

// The secret text, or nothing (no entry, or any failure of the store).
std::optional<std::string> read_connection_secret(platform::SecretStore& store, std::string_view connection_id,
                                                  std::string_view category);
// The secret text or nothing when there is no entry; any other failure is the text of
// "error.secret.existing_unreadable".
Result<std::optional<std::string>> check_existing_secret_readable(platform::SecretStore& store,
                                                                  std::string_view connection_id,
                                                                  std::string_view category);
// No service: kNoServiceText; unavailable or no access: kNoKeyringText; other failures:
// "error.secret.store_failed".
Result<void> store_connection_secret(platform::SecretStore& store, std::string_view connection_id,
                                     std::string_view category, std::string_view secret);
// Every outcome is logged; a missing entry is no failure.
void delete_connection_secret(platform::SecretStore& store, std::string_view connection_id,
                              std::string_view category);
// Whether a secret exists; answers younger than 2 seconds come from the process-wide cache.
// The store is looked at without unlocking it: an entry of a locked keyring is present and locked.
struct SecretProbe {
    bool present = false;
    bool locked = false;
};
SecretProbe probe_connection_secret_state(platform::SecretStore& store, const Clock& clock,
                                          std::string_view connection_id, std::string_view category);
bool probe_connection_secrets(platform::SecretStore& store, const Clock& clock, std::string_view connection_id,
                              std::string_view category);
// Whether a keyring service exists at all: kNoServiceText when it does not; asks nobody.
Result<void> check_secret_service(platform::SecretStore& store);

// The reader handed to provider set-up: (connection id, category) → secret or nothing.
using SecretReader = std::function<std::optional<std::string>(const std::string&, const std::string&)>;
SecretReader make_secret_reader(std::shared_ptr<platform::SecretStore> store);

// The secret-store slot of the application state. It holds no secret; its lock is the
// one commands hold around their credential-store work.
struct SecretStoreService {
    std::shared_ptr<platform::SecretStore> backend;
};
inline constexpr const char* kSecretStoreLockPrefix = "Secret store lock poisoned: ";
using SecretStoreSlot = Guarded<SecretStoreService>;
std::shared_ptr<SecretStoreSlot> make_secret_store_slot(std::shared_ptr<platform::SecretStore> backend);
Result<SecretStoreSlot::Guard> lock_secret_store(SecretStoreSlot& slot);

}  // namespace qvx::infrastructure::secrets
