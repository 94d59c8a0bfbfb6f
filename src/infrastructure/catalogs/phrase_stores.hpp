#pragma once
// The user's speech-to-text retry phrases (with their sharing settings) and strip
// phrases: records, files, and the changes the phrase commands make.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kRetryPhrasesLabel = "UserRetryPhrases";
inline constexpr std::string_view kStripPhrasesLabel = "UserStripPhrases";

struct UserPhrase {
    std::string phrase;
    std::string added;  // local date "%Y-%m-%d"
    bool operator==(const UserPhrase&) const = default;
};
using UserRetryPhrase = UserPhrase;
using UserStripPhrase = UserPhrase;

struct UserRetryPhrasesData {
    std::uint32_t version = 1;
    std::string language;
    bool share_enabled = false;
    std::optional<std::uint64_t> max_response_length;
    std::vector<UserRetryPhrase> phrases;
    bool operator==(const UserRetryPhrasesData&) const = default;
};

struct UserStripPhrasesData {
    std::uint32_t version = 1;
    std::vector<UserStripPhrase> phrases;
    bool operator==(const UserStripPhrasesData&) const = default;
};

// Readers of the file text. A phrase that is empty after trimming is dropped with a
// warning: an empty retry phrase would match every transcript, an empty strip phrase
// would never stop being removed.
Result<UserRetryPhrasesData> read_user_retry_phrases(std::string_view text);
Result<UserStripPhrasesData> read_user_strip_phrases(std::string_view text);
nlohmann::ordered_json retry_phrases_to_json(const UserRetryPhrasesData& data);
nlohmann::ordered_json strip_phrases_to_json(const UserStripPhrasesData& data);

Result<void> save_user_retry_phrases(const std::filesystem::path& path, const UserRetryPhrasesData& data);
Result<void> save_user_strip_phrases(const std::filesystem::path& path, const UserStripPhrasesData& data);

struct UserRetryPhrasesStore {
    std::filesystem::path path;
    UserRetryPhrasesData data;
};
struct UserStripPhrasesStore {
    std::filesystem::path path;
    UserStripPhrasesData data;
};

// Start-up: a missing file gives the empty store; a damaged one is copied aside and the
// store starts empty. The file is not written here.
UserRetryPhrasesStore load_user_retry_phrases(const std::filesystem::path& path);
UserStripPhrasesStore load_user_strip_phrases(const std::filesystem::path& path);

// Unicode white space trimmed at both ends; full Unicode lower-casing.
std::string trim_unicode(std::string_view text);
std::string unicode_lower(std::string_view text);
// Today's local date as "%Y-%m-%d" from the injected clock.
std::string local_date_today();

// Hands a sharing body (compact JSON) and its phrase count to the background upload.
using PhraseUploader = std::function<void(std::string body, std::size_t phrase_count)>;

// The changes of the phrase commands. Each saves a changed copy first and keeps the
// old value when the save fails; errors are the active language's texts.
Result<void> add_user_retry_phrase(UserRetryPhrasesStore& store, std::string_view phrase, const std::string& language,
                                   const PhraseUploader& upload);
Result<void> remove_user_retry_phrase(UserRetryPhrasesStore& store, std::string_view phrase,
                                      const PhraseUploader& upload);
Result<void> update_user_retry_phrases_settings(UserRetryPhrasesStore& store, std::optional<bool> share_enabled,
                                                std::optional<std::int64_t> max_response_length,
                                                const PhraseUploader& upload);
Result<void> add_user_strip_phrase(UserStripPhrasesStore& store, std::string_view phrase);
Result<void> remove_user_strip_phrase(UserStripPhrasesStore& store, std::string_view phrase);

// The sharing body when sharing is on and phrases are left after skipping those longer
// than 200 UTF-16 units (at most 100): {"app_version","language","phrases":[{"added","phrase"}]}.
std::optional<nlohmann::ordered_json> retry_phrase_share_body(const UserRetryPhrasesData& data,
                                                             std::string_view app_version);
// Starts the upload when sharing applies; returns at once.
void share_retry_phrases(const UserRetryPhrasesData& data, const PhraseUploader& upload);

// Runs a task in the background and returns at once.
using BackgroundSpawner = std::function<void(std::function<void()>)>;
// Tasks of the shared runtime; once the runtime is gone nothing more is started.
BackgroundSpawner runtime_spawner(std::weak_ptr<AsyncRuntime> runtime);

// Where the sharing upload goes: the origin of an https:// URL with a host, path
// /api/stt-phrases. Nothing for any other URL (plain http, no host, user information).
std::optional<std::string> phrase_share_url(std::string_view base_url);

struct PhraseShareTarget {
    std::string base_url;
    // Trust anchor replacing the system store. Tests only: a loopback server's authority.
    std::optional<std::string> trusted_ca_pem;
};

// POSTs one sharing body and logs the outcome by counts and status only; never fails.
void upload_shared_phrases(const std::string& url, const std::string& body, std::size_t phrase_count,
                           const std::optional<std::string>& trusted_ca_pem = std::nullopt);

// An uploader that runs upload_shared_phrases through `spawn` (a detached thread of its
// own per upload when empty). Empty when the target has no https host: nothing is sent.
PhraseUploader make_phrase_uploader(const PhraseShareTarget& target, BackgroundSpawner spawn = {});

// The uploader of this build: the host of the build setting QVX_PRODUCT_URL (empty:
// sharing sends nothing).
PhraseUploader build_phrase_uploader(BackgroundSpawner spawn = {});

}  // namespace qvx::infrastructure::catalogs
