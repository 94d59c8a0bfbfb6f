/*
 * Reads, writes, deletes and probes connection secrets in a platform::SecretStore that the caller
 * passes in. The connection-level functions build an account name, go through the keyring entry
 * functions, which check lengths first and turn platform errors into CredentialStoreError, then
 * log the outcome and choose the text to return. Probe answers live in a process-wide cache with
 * its own mutex. Writes and deletes clear that cache and raise its generation, so a probe already
 * under way cannot put back an answer from before the change. The functions that use the store do
 * not take the slot lock themselves; lock_secret_store hands it to the caller.
 */
#include "infrastructure/secrets/secret_store.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/locale/utf8.hpp"

namespace qvx::infrastructure::secrets {

namespace {

constexpr std::string_view kLogTarget = "quorvalentix_lib::infrastructure::secrets";
// An answer stamped at 10.0 s is served at 11.9 s and asked for again at 12.0 s, since the age
// must be below this value.
constexpr auto kProbeFreshness = std::chrono::seconds(2);
// The tag of the entries this program writes (the store's comment/label).
constexpr std::string_view kEntryComment = "Quorvalentix connection secret";

// The message arrives already formatted, so the level check saves the write but not the
// formatting. Callers must keep secret values out of it.
void slog(log::Level level, const std::string& message) {
    if (log::would_log(level, kLogTarget)) log::write(level, kLogTarget, message);
}

CredentialStoreError too_long(std::string attribute, std::size_t limit) {
    CredentialStoreError e;
    e.kind = CredentialErrorKind::TooLong;
    e.attribute = std::move(attribute);
    e.limit = limit;
    return e;
}

// Returns the first limit broken, or nothing. The target is counted as account, one separator byte
// and service: an account of 513 bytes passes the user check and, with the 12 bytes of
// kSecretService, makes a target of 526. An account of 514 bytes fails as "user" before the target
// is looked at.
std::optional<CredentialStoreError> check_names(std::string_view service, std::string_view account) {
    if (account.size() > kMaxSecretUserBytes) return too_long("user", kMaxSecretUserBytes);
    if (account.size() + 1 + service.size() > kMaxSecretTargetBytes) return too_long("target", kMaxSecretTargetBytes);
    // The comment is a constant, so its length is settled at compile time and needs no error path.
    static_assert(kEntryComment.size() <= kMaxSecretCommentBytes);
    return std::nullopt;
}

// A platform failure other than NoAccess or NoService becomes Unavailable, so a new platform kind
// lands there until it gets its own branch.
CredentialStoreError from_platform(const platform::SecretStoreError& e) {
    CredentialStoreError out;
    out.kind = e.kind == platform::SecretFailure::NoAccess    ? CredentialErrorKind::NoAccess
               : e.kind == platform::SecretFailure::NoService ? CredentialErrorKind::NoService
                                                              : CredentialErrorKind::Unavailable;
    out.detail = e.detail;
    return out;
}

// OPENSSL_cleanse is used because the compiler may drop a plain overwrite of memory that is not
// read again. It has to run before clear(), which sets the size to zero and may leave the bytes in
// place.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Keyed by (service, account), holding the time of the probe and its answer. The mutex guards both
// entries and generation. Stale entries are not removed by age; they stay until a new probe
// overwrites them or the cache is cleared.
struct ProbeCache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::pair<Clock::MonoTime, SecretProbe>> entries;
    std::uint64_t generation = 0;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

}  // namespace

std::string CredentialStoreError::display() const {
    switch (kind) {
        case CredentialErrorKind::Unavailable:
        case CredentialErrorKind::NoService: return "Platform secure storage failure: " + detail;
        case CredentialErrorKind::NoAccess: return "Couldn't access platform secure storage: " + detail;
        case CredentialErrorKind::NoEntry: return "No matching entry found in secure storage";
        case CredentialErrorKind::BadEncoding: return "Data is not UTF-8 encoded";
        case CredentialErrorKind::TooLong:
            return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
    }
    return detail;
}

// Entries are looked up by this exact text, for example "c1::api_key" for id "c1", so a change of
// format would leave secrets already stored out of reach.
std::string secret_account_name(std::string_view connection_id, std::string_view category) {
    std::string account(connection_id);
    account += "::";
    account += category;
    return account;
}

// Walks the text by UTF-8 lead bytes without checking the bytes that follow. A sequence of one to
// three bytes is one UTF-16 unit and a four-byte one is a surrogate pair: "a" gives 2 bytes, a
// four-byte emoji gives 4.
std::size_t utf16_byte_length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is counted byte by byte, so i cannot run past
        // the end. The two bytes E2 82 alone count as two units.
        if (i + len > s.size()) len = 1;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units * 2;
}

// Has three results to keep apart: an error, an empty optional when there is no entry, and the
// text. A stored empty string is a value, not a missing entry.
KeyringRead read_keyring_entry(platform::SecretStore& store, std::string_view service, std::string_view account) {
    if (auto bad = check_names(service, account)) return tl::unexpected(*bad);
    auto read = store.read(service, account);
    if (!read) return tl::unexpected(from_platform(read.error()));
    if (!*read) return std::optional<std::string>{};
    std::string bytes = std::move(**read);
    if (!locale::is_valid_utf8(bytes)) {
        // The rejected bytes may still be a secret, so they are wiped before the error goes out;
        // the error carries none of them.
        wipe(bytes);
        CredentialStoreError e;
        e.kind = CredentialErrorKind::BadEncoding;
        return tl::unexpected(e);
    }
    return std::optional<std::string>(std::move(bytes));
}

tl::expected<void, CredentialStoreError> write_keyring_entry(platform::SecretStore& store, std::string_view service,
                                                             std::string_view account, std::string_view secret) {
    if (auto bad = check_names(service, account)) return tl::unexpected(*bad);
    // The limit of 2560 bytes is 1280 UTF-16 units: 1280 ASCII letters fit, 1281 take 2562 bytes
    // and are refused before the store is called.
    if (utf16_byte_length(secret) > kMaxSecretUtf16Bytes)
        return tl::unexpected(too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes));
    auto written = store.write(service, account, secret, kEntryComment);
    // Comes before the result is checked, so cached answers are dropped after a failed write too.
    clear_secret_probe_cache();
    if (!written) return tl::unexpected(from_platform(written.error()));
    return {};
}

// Clears the probe cache on every path, even when the names are refused and the store is not
// called.
KeyringDelete delete_keyring_entry(platform::SecretStore& store, std::string_view service, std::string_view account) {
    if (auto bad = check_names(service, account)) {
        clear_secret_probe_cache();
        return {DeleteOutcome::Failed, bad->display()};
    }
    auto removed = store.remove(service, account);
    clear_secret_probe_cache();
    if (!removed) return {DeleteOutcome::Failed, from_platform(removed.error()).display()};
    return {*removed ? DeleteOutcome::Deleted : DeleteOutcome::NotFound, {}};
}

// Drops the answers for all connections, not just the changed one. Entries and generation change
// under one lock, so a probe cannot see one without the other.
void clear_secret_probe_cache() {
    auto& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
    ++cache.generation;
}

// Two equal readings mean the cache was not cleared between them.
std::uint64_t secret_probe_cache_generation() {
    auto& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    return cache.generation;
}

// Folds a missing entry and a failed read into the same empty result; only the debug log tells
// them apart. Use check_existing_secret_readable where the difference matters.
std::optional<std::string> read_connection_secret(platform::SecretStore& store, std::string_view connection_id,
                                                  std::string_view category) {
    auto read = read_keyring_entry(store, kSecretService, secret_account_name(connection_id, category));
    if (read && *read) {
        slog(log::Level::Debug,
             fmt::format("Secret read: connection={}, category={}, found=true", connection_id, category));
        return std::move(*read);
    }
    if (read) {
        slog(log::Level::Debug,
             fmt::format("Secret read: connection={}, category={}, found=false", connection_id, category));
    } else {
        slog(log::Level::Debug, fmt::format("Secret read: connection={}, category={}, found=false ({})",
                                            connection_id, category, read.error().display()));
    }
    return std::nullopt;
}

Result<std::optional<std::string>> check_existing_secret_readable(platform::SecretStore& store,
                                                                  std::string_view connection_id,
                                                                  std::string_view category) {
    auto read = read_keyring_entry(store, kSecretService, secret_account_name(connection_id, category));
    if (read) return std::move(*read);
    slog(log::Level::Warn,
         fmt::format("Secret not updated, the stored value could not be read: connection={}, category={}",
                     connection_id, category));
    return fail(locale::fill_placeholder(locale::translate_key("error.secret.existing_unreadable"), "{error}",
                                         read.error().display()));
}

Result<void> store_connection_secret(platform::SecretStore& store, std::string_view connection_id,
                                     std::string_view category, std::string_view secret) {
    auto written = write_keyring_entry(store, kSecretService, secret_account_name(connection_id, category), secret);
    if (written) {
        slog(log::Level::Info, fmt::format("Secret saved: connection={}, category={}", connection_id, category));
        return ok();
    }
    const auto& e = written.error();
    if (e.kind == CredentialErrorKind::NoService) {
        slog(log::Level::Warn, fmt::format("Secret store unavailable (no keyring service): {}", e.display()));
        return fail(std::string(kNoServiceText));
    }
    // Must stay after the NoService branch only in meaning, not in order: the kinds are distinct.
    // What falls past both is TooLong, the one other kind write_keyring_entry produces.
    if (e.kind == CredentialErrorKind::Unavailable || e.kind == CredentialErrorKind::NoAccess) {
        slog(log::Level::Warn, fmt::format("Secret store unavailable (no usable keyring): {}", e.display()));
        return fail(std::string(kNoKeyringText));
    }
    slog(log::Level::Warn, fmt::format("Secret store error: {}", e.display()));
    return fail(
        locale::fill_placeholder(locale::translate_key("error.secret.store_failed"), "{error}", e.display()));
}

// Returns nothing, so the log is the only place where a failed delete shows.
void delete_connection_secret(platform::SecretStore& store, std::string_view connection_id,
                              std::string_view category) {
    std::string account = secret_account_name(connection_id, category);
    auto outcome = delete_keyring_entry(store, kSecretService, account);
    switch (outcome.outcome) {
        case DeleteOutcome::Deleted:
            slog(log::Level::Info,
                 fmt::format("Secret deleted: connection={}, category={}", connection_id, category));
            break;
        case DeleteOutcome::NotFound:
            slog(log::Level::Debug, fmt::format("Secret not found for deletion: {}", account));
            break;
        case DeleteOutcome::Failed:
            slog(log::Level::Error,
                 fmt::format("Failed to delete secret '{}' from keyring: {}. Manual cleanup in your OS keychain may "
                             "be required.",
                             account, outcome.error));
            break;
    }
}

SecretProbe probe_connection_secret_state(platform::SecretStore& store, const Clock& clock,
                                          std::string_view connection_id, std::string_view category) {
    auto key = std::make_pair(std::string(kSecretService), secret_account_name(connection_id, category));
    const auto now = clock.monotonic_now();
    std::uint64_t generation = 0;
    auto& cache = probe_cache();
    {
        std::lock_guard lock(cache.mutex);
        // Noted before the store is asked and compared again before the answer is cached.
        generation = cache.generation;
        auto it = cache.entries.find(key);
        if (it != cache.entries.end()) {
            auto stamp = it->second.first;
            // The stamp can lie ahead of now, because now is read before the lock is taken and
            // another thread may store a later one meanwhile. Such an answer counts as fresh.
            if (stamp > now || now - stamp < kProbeFreshness) return it->second.second;
        }
    }
    // Failures return "absent" without being cached, here and below, so the next call asks the
    // store again.
    if (check_names(key.first, key.second)) return {};
    // A look first, which never unlocks: an entry the locked keyring holds is present and locked.
    // An entry that is open is read as well, so one that cannot be decoded reads as absent.
    auto looked = store.probe(key.first, key.second);
    if (!looked) return {};
    SecretProbe answer;
    if (*looked == platform::SecretPresence::PresentLocked) {
        answer = {true, true};
    } else if (*looked == platform::SecretPresence::Present) {
        // The entry may vanish between the look and this read; present then turns false, and that
        // answer is cached like any other.
        auto read = read_keyring_entry(store, key.first, key.second);
        if (!read) return {};
        answer.present = read->has_value();
        if (answer.present) wipe(**read);
    }
    std::lock_guard lock(cache.mutex);
    // The mutex was free during the store calls. If generation was 4 at the start and a write made
    // it 5, the answer is returned but not kept.
    if (cache.generation == generation) cache.entries[key] = {now, answer};
    return answer;
}

// True for a locked entry as well, since that one is present.
bool probe_connection_secrets(platform::SecretStore& store, const Clock& clock, std::string_view connection_id,
                              std::string_view category) {
    return probe_connection_secret_state(store, clock, connection_id, category).present;
}

Result<void> check_secret_service(platform::SecretStore& store) {
    auto checked = store.check_service();
    // Only a missing service is refused here. Other failures pass as ok and show up when the store
    // is actually used.
    if (checked || checked.error().kind != platform::SecretFailure::NoService) return ok();
    slog(log::Level::Warn, fmt::format("Secret store unavailable (no keyring service): {}", checked.error().detail));
    return fail(std::string(kNoServiceText));
}

// The reader shares ownership of the store, so it may outlive the caller's pointer. A null store
// reads as "no secret".
SecretReader make_secret_reader(std::shared_ptr<platform::SecretStore> store) {
    return [store = std::move(store)](const std::string& id, const std::string& category) -> std::optional<std::string> {
        if (!store) return std::nullopt;
        return read_connection_secret(*store, id, category);
    };
}

namespace {
// Stands in when the platform has no credential store: every call is unavailable.
class NoSecretStore final : public platform::SecretStore {
    platform::SecretStoreError error() const { return {platform::SecretFailure::Unavailable, "no credential store"}; }

public:
    platform::SecretReadResult read(std::string_view, std::string_view) override { return tl::unexpected(error()); }
    platform::SecretWriteResult write(std::string_view, std::string_view, std::string_view,
                                      std::string_view) override {
        return tl::unexpected(error());
    }
    platform::SecretDeleteResult remove(std::string_view, std::string_view) override {
        return tl::unexpected(error());
    }
};
}  // namespace

std::shared_ptr<SecretStoreSlot> make_secret_store_slot(std::shared_ptr<platform::SecretStore> backend) {
    if (!backend) backend = std::make_shared<NoSecretStore>();
    return std::make_shared<SecretStoreSlot>(kSecretStoreLockPrefix, SecretStoreService{std::move(backend)});
}

// Taking the lock can fail, so check the Result before using the guard.
Result<SecretStoreSlot::Guard> lock_secret_store(SecretStoreSlot& slot) { return slot.lock(); }

}  // namespace qvx::infrastructure::secrets
