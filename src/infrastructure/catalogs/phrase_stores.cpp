/*
 * Loads, edits and saves the user's retry and strip phrases, and sends the retry phrases to a
 * sharing endpoint when the user has switched that on. Both files go through the same template
 * reader, which differs only in its field table and record name. An edit is made on a copy of the
 * store's data, written to disk, and moved into the store only after the write succeeded. Adding
 * or removing a retry phrase, or setting the share switch, then builds a bounded body and hands it
 * to an uploader, whose outcome is logged and never reaches the caller.
 */
#include "infrastructure/catalogs/phrase_stores.hpp"

#include <cctype>
#include <ctime>
#include <thread>

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::json {

// Declared before the field tables because a specialization must be declared ahead of the first
// use that would instantiate it. The body stands at the end, where g_phrase_record is already
// known.
template <>
struct Codec<infrastructure::catalogs::UserPhrase> {
    static Result<void> read(const Reader& r, const Node& n, infrastructure::catalogs::UserPhrase& out);
};

}  // namespace qvx::json

namespace qvx::infrastructure::catalogs {

namespace {

// The record name of a phrase entry depends on the file it is read from.
thread_local std::string_view g_phrase_record = "UserRetryPhrase";

using R = UserRetryPhrasesData;
// No field here carries the kRequired mark, while both fields of a single phrase entry do.
const std::array<json::Field<R>, 5> kRetryFields{
    json::field<&R::version>("version"),
    json::field<&R::language>("language"),
    json::field<&R::share_enabled>("share_enabled"),
    json::field<&R::max_response_length>("max_response_length"),
    json::field<&R::phrases>("phrases"),
};
using S = UserStripPhrasesData;
const std::array<json::Field<S>, 2> kStripFields{
    json::field<&S::version>("version"),
    json::field<&S::phrases>("phrases"),
};

// Parses the text, fills a default-constructed T from the field table, then drops blank phrases. A
// parse or structure error is passed on with no partial result.
template <typename T, std::size_t N>
Result<T> read_document(std::string_view text, std::string_view record, std::string_view phrase_record,
                        const std::array<json::Field<T>, N>& fields, std::string_view label) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    // Has to be set before read_struct: the phrase codec has no parameter for the record name and
    // takes it from here. Being thread-local, it lets two threads read different files without
    // mixing up their names.
    g_phrase_record = phrase_record;
    T out;
    auto res = json::read_struct(json::Reader(*doc), doc->root, record, std::span<const json::Field<T>>(fields), out);
    if (!res) return fail(std::move(res.error()));
    // Trimming only decides what to drop. A kept phrase stays as the file has it, so " okay "
    // keeps its blanks in memory.
    std::erase_if(out.phrases, [&](const UserPhrase& p) {
        if (!trim_unicode(p.phrase).empty()) return false;
        log::warn("{}: dropped an empty phrase (added {})", label, p.added);
        return true;
    });
    return out;
}

// ordered_json keeps insertion order, so "phrase" is written before "added" in each entry.
nlohmann::ordered_json phrase_list(const std::vector<UserPhrase>& phrases) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : phrases) {
        nlohmann::ordered_json entry;
        entry["phrase"] = p.phrase;
        entry["added"] = p.added;
        list.push_back(std::move(entry));
    }
    return list;
}

// Ends in one of three ways: the parsed data, a quiet default for a missing file, or a logged
// default after a backup when reading or parsing failed.
template <typename Data>
Data load_phrases(const std::filesystem::path& path, std::string_view label, std::string_view missing_text,
                  Result<Data> (*reader)(std::string_view)) {
    auto file = read_store_file(path);
    // A missing file returns before the backup step, as there is nothing to copy.
    if (file && file->missing) {
        log::info("{}", missing_text);
        return Data{};
    }
    if (!file) {
        log::warn("{}: failed to read {}: {}", label, path.string(), file.error());
    } else if (auto data = reader(file->contents)) {
        return std::move(*data);
    } else {
        log::warn("{}: failed to parse {}: {}", label, path.string(), data.error());
    }
    // Reached by both failures, unreadable and unparseable. The copy has to be made before the
    // empty data is handed out, because the next save goes to the same path and would replace the
    // damaged text.
    backup_catalog_file(path, label);
    log::warn("{}: using empty default after load failure", label);
    return Data{};
}

// Counts UTF-16 units, not bytes or characters: "é" is 2 bytes but 1 unit, and an emoji outside
// the basic plane is 4 bytes and 2 units.
std::size_t utf16_length(std::string_view text) {
    return static_cast<std::size_t>(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())).length());
}

}  // namespace

// Moves two byte offsets inwards, one whole character at a time. For a no-break space (2 bytes),
// "hi" and a blank, begin becomes 2 and end goes from 5 to 4, which leaves "hi". Text made only of
// white space gives an empty string.
std::string trim_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // ICU's macros index with int32_t, so the text must be shorter than 2^31 bytes.
    int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // U8_NEXT yields a negative value for ill-formed UTF-8. Such bytes end the trimming and
        // are kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        // Advances only once the character is known to be white space, so after a break begin
        // still points at the first character to keep.
        begin = next;
    }
    int32_t end = length;
    // Stopping at begin keeps the backward scan out of the part already trimmed, so end - begin
    // cannot become negative.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(text.substr(begin, end - begin));
}

// The root locale makes the result independent of the user's language: "I" becomes "i" even on a
// Turkish system. The byte length may change, and ill-formed input comes back as replacement
// characters.
std::string unicode_lower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string local_date_today() {
    std::time_t t = std::chrono::system_clock::to_time_t(default_clock().now());
    std::tm local{};
    // localtime_r fills the caller's own struct, so concurrent calls don't share a buffer as they
    // would with localtime.
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

Result<UserRetryPhrasesData> read_user_retry_phrases(std::string_view text) {
    return read_document(text, "UserRetryPhrasesData", "UserRetryPhrase", kRetryFields, kRetryPhrasesLabel);
}

Result<UserStripPhrasesData> read_user_strip_phrases(std::string_view text) {
    return read_document(text, "UserStripPhrasesData", "UserStripPhrase", kStripFields, kStripPhrasesLabel);
}

nlohmann::ordered_json retry_phrases_to_json(const UserRetryPhrasesData& d) {
    nlohmann::ordered_json j;
    j["version"] = d.version;
    j["language"] = d.language;
    j["share_enabled"] = d.share_enabled;
    // An unset limit is written as an explicit null, so the key is there in every saved file.
    // Wrapping the number in ordered_json gives both arms of the conditional a common type.
    j["max_response_length"] = d.max_response_length ? nlohmann::ordered_json(*d.max_response_length) : nullptr;
    j["phrases"] = phrase_list(d.phrases);
    return j;
}

nlohmann::ordered_json strip_phrases_to_json(const UserStripPhrasesData& d) {
    nlohmann::ordered_json j;
    j["version"] = d.version;
    j["phrases"] = phrase_list(d.phrases);
    return j;
}

Result<void> save_user_retry_phrases(const std::filesystem::path& path, const UserRetryPhrasesData& data) {
    return save_catalog_json(kRetryPhrasesLabel, path, retry_phrases_to_json(data));
}

Result<void> save_user_strip_phrases(const std::filesystem::path& path, const UserStripPhrasesData& data) {
    return save_catalog_json(kStripPhrasesLabel, path, strip_phrases_to_json(data));
}

// The path is stored beside the data, so later edits write back to the file that was loaded.
UserRetryPhrasesStore load_user_retry_phrases(const std::filesystem::path& path) {
    return {path, load_phrases<UserRetryPhrasesData>(path, kRetryPhrasesLabel,
                                                     "No user retry phrases file found — starting with empty list",
                                                     &read_user_retry_phrases)};
}

UserStripPhrasesStore load_user_strip_phrases(const std::filesystem::path& path) {
    return {path, load_phrases<UserStripPhrasesData>(path, kStripPhrasesLabel,
                                                     "No user strip phrases file found — starting with empty list",
                                                     &read_user_strip_phrases)};
}

// Stores the phrase trimmed and in lower case: "  Thank You " becomes "thank you". Blank input and
// duplicates are refused before anything is copied or written.
Result<void> add_user_retry_phrase(UserRetryPhrasesStore& store, std::string_view phrase, const std::string& language,
                                   const PhraseUploader& upload) {
    auto trimmed = trim_unicode(phrase);
    if (trimmed.empty()) return fail(locale::translate_key("error.stt_retry_phrase_empty"));
    auto lowered = unicode_lower(trimmed);
    // Compares with the stored text as it stands, because phrases added here are already in lower
    // case.
    for (const auto& p : store.data.phrases)
        if (p.phrase == lowered) return fail(locale::translate_key("error.stt_retry_phrase_duplicate"));
    auto copy = store.data;
    // The language belongs to the whole list, so each successful add replaces it for the earlier
    // phrases too.
    copy.language = language;
    copy.phrases.push_back({std::move(lowered), local_date_today()});
    if (auto saved = save_user_retry_phrases(store.path, copy); !saved) return saved;
    store.data = std::move(copy);
    // Reads from store.data because copy has just been moved from. A failed upload cannot undo the
    // add or change its result.
    share_retry_phrases(store.data, upload);
    return ok();
}

// Needs the stored text exactly: with "thank you" in the list, "Thank You" is reported as not
// found. Equal entries are all removed together.
Result<void> remove_user_retry_phrase(UserRetryPhrasesStore& store, std::string_view phrase,
                                      const PhraseUploader& upload) {
    auto copy = store.data;
    if (std::erase_if(copy.phrases, [&](const UserPhrase& p) { return p.phrase == phrase; }) == 0)
        return fail(locale::translate_key("error.stt_retry_phrase_not_found"));
    if (auto saved = save_user_retry_phrases(store.path, copy); !saved) return saved;
    store.data = std::move(copy);
    share_retry_phrases(store.data, upload);
    return ok();
}

// Handles each given setting as its own save, and leaves an absent one alone. If the switch is
// saved and the limit then fails, the error is returned but the new switch value stays in force.
Result<void> update_user_retry_phrases_settings(UserRetryPhrasesStore& store, std::optional<bool> share_enabled,
                                                std::optional<std::int64_t> max_response_length,
                                                const PhraseUploader& upload) {
    if (share_enabled) {
        auto copy = store.data;
        copy.share_enabled = *share_enabled;
        if (auto saved = save_user_retry_phrases(store.path, copy); !saved) return saved;
        store.data = std::move(copy);
        // Switching sharing on offers the existing phrases at once; switching it off yields no
        // body, so nothing is sent.
        share_retry_phrases(store.data, upload);
    }
    if (max_response_length) {
        auto copy = store.data;
        // A negative value clears the limit; others are clamped to 50 to 500, so 0 becomes 50 and
        // 700 becomes 500. No upload follows, as the sharing body doesn't contain the limit.
        if (*max_response_length < 0)
            copy.max_response_length.reset();
        else
            copy.max_response_length = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*max_response_length, 50, 500));
        if (auto saved = save_user_retry_phrases(store.path, copy); !saved) return saved;
        store.data = std::move(copy);
    }
    return ok();
}

// Unlike a retry phrase, a strip phrase keeps the user's capitals, so both sides are lowered for
// the duplicate check: once "Um" is stored, "um" is refused.
Result<void> add_user_strip_phrase(UserStripPhrasesStore& store, std::string_view phrase) {
    auto trimmed = trim_unicode(phrase);
    if (trimmed.empty()) return fail(locale::translate_key("error.strip_phrase_empty"));
    auto lowered = unicode_lower(trimmed);
    for (const auto& p : store.data.phrases)
        if (unicode_lower(p.phrase) == lowered) return fail(locale::translate_key("error.strip_phrase_duplicate"));
    auto copy = store.data;
    copy.phrases.push_back({std::move(trimmed), local_date_today()});
    if (auto saved = save_user_strip_phrases(store.path, copy); !saved) return saved;
    store.data = std::move(copy);
    return ok();
}

// The match is exact and case-sensitive, so the caller must pass the phrase as stored.
Result<void> remove_user_strip_phrase(UserStripPhrasesStore& store, std::string_view phrase) {
    auto copy = store.data;
    if (std::erase_if(copy.phrases, [&](const UserPhrase& p) { return p.phrase == phrase; }) == 0)
        return fail(locale::translate_key("error.strip_phrase_not_found"));
    if (auto saved = save_user_strip_phrases(store.path, copy); !saved) return saved;
    store.data = std::move(copy);
    return ok();
}

std::optional<nlohmann::ordered_json> retry_phrase_share_body(const UserRetryPhrasesData& data,
                                                             std::string_view app_version) {
    if (!data.share_enabled || data.phrases.empty()) return std::nullopt;
    auto picked = nlohmann::ordered_json::array();
    for (const auto& p : data.phrases) {
        // The limit counts accepted phrases, so a skipped one uses up no place: if the first 5 of
        // 120 are too long, numbers 6 to 105 are sent.
        if (picked.size() >= 100) break;
        if (utf16_length(p.phrase) > 200) continue;
        nlohmann::ordered_json entry;
        entry["added"] = p.added;
        entry["phrase"] = p.phrase;
        picked.push_back(std::move(entry));
    }
    // Every phrase may have been too long, and an empty list is not worth a request.
    if (picked.empty()) return std::nullopt;
    nlohmann::ordered_json body;
    body["app_version"] = std::string(app_version);
    body["language"] = data.language;
    body["phrases"] = std::move(picked);
    return body;
}

void share_retry_phrases(const UserRetryPhrasesData& data, const PhraseUploader& upload) {
    // Calling an empty std::function throws, so an absent uploader has to be caught here.
    if (!upload) return;
    auto body = retry_phrase_share_body(data, QVX_VERSION);
    if (!body) return;
    // The count is that of the picked phrases, which can be lower than the number stored. It
    // travels separately because the body is already text.
    upload(json::write_compact(*body), (*body)["phrases"].size());
}

// Holding only a weak_ptr keeps a stored uploader from prolonging the runtime's life. The lock
// keeps it alive for the spawn call, and a task that comes too late is dropped without running.
BackgroundSpawner runtime_spawner(std::weak_ptr<AsyncRuntime> runtime) {
    return [runtime = std::move(runtime)](std::function<void()> task) {
        if (auto live = runtime.lock()) live->spawn(std::move(task));
    };
}

// Rebuilds the address from its checked parts, so the path, query and fragment of the base URL are
// dropped.
std::optional<std::string> phrase_share_url(std::string_view base_url) {
    if (base_url.empty()) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    // libcurl expects a null-terminated string, which a string_view doesn't guarantee.
    const std::string text(base_url);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Copies the part into a std::string and releases libcurl's buffer with curl_free. A part the
    // URL lacks comes back as nullopt.
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || *scheme != "https" || !host || host->empty()) return std::nullopt;
    // User information makes the whole URL unusable; it is not merely cut off.
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return std::nullopt;
    // std::tolower is undefined for negative values, hence the cast through unsigned char.
    for (auto& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string out = "https://" + *host;
    // With no flags set, libcurl reports a port only if the URL names one, so 8443 is kept and the
    // default isn't spelled out.
    if (auto port = part(CURLUPART_PORT)) out += ":" + *port;
    return out + "/api/stt-phrases";
}

// Runs synchronously for up to 10 seconds, so it belongs on a background task. Each failure is
// logged and ends the call; there is no retry.
void upload_shared_phrases(const std::string& url, const std::string& body, std::size_t phrase_count,
                           const std::optional<std::string>& trusted_ca_pem) {
    namespace http = providers;
    http::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(10);
    options.trusted_ca_pem = trusted_ca_pem;
    auto client = http::build_provider_http_client(std::move(options));
    if (!client) {
        log::warn("STT telemetry: failed to build HTTP client: {}", client.error().message);
        return;
    }
    auto target = http::EndpointUrl::parse(url);
    if (!target) {
        log::warn("STT telemetry: failed to build HTTP client: invalid URL");
        return;
    }
    http::HttpRequest request(std::move(*target), "POST");
    http::add_request_header(request, "Content-Type", "application/json");
    request.body = body;
    // Only the status matters: the reply's body is not read.
    request.on_data = [](std::string_view) { return false; };
    auto response = client->send(request);
    if (!response) {
        log::warn("STT telemetry: send failed (ignored): {}", response.error().describe());
        return;
    }
    std::string status = std::to_string(response->status);
    // A known code is logged as "200 OK", one without a reason phrase as the bare number.
    if (auto phrase = http::http_reason_phrase(response->status); !phrase.empty()) status += " " + std::string(phrase);
    log::info("STT telemetry: sent {} phrases, status={}", phrase_count, status);
}

// Works out the address once, when the uploader is made. An unusable address gives an empty
// function, which share_retry_phrases treats as nothing to do.
PhraseUploader make_phrase_uploader(const PhraseShareTarget& target, BackgroundSpawner spawn) {
    auto url = phrase_share_url(target.base_url);
    if (!url) return {};
    if (!spawn) spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    return [url = *url, ca = target.trusted_ca_pem, spawn = std::move(spawn)](std::string body, std::size_t count) {
        // The task owns its copies of the address, certificate and body, because it may run after
        // this call has returned.
        spawn([url, ca, body = std::move(body), count] { upload_shared_phrases(url, body, count, ca); });
    };
}

PhraseUploader build_phrase_uploader(BackgroundSpawner spawn) {
    return make_phrase_uploader(PhraseShareTarget{QVX_PRODUCT_URL, std::nullopt}, std::move(spawn));
}

}  // namespace qvx::infrastructure::catalogs

namespace qvx::json {

Result<void> Codec<infrastructure::catalogs::UserPhrase>::read(const Reader& r, const Node& n, infrastructure::catalogs::UserPhrase& out) {
    using P = infrastructure::catalogs::UserPhrase;
    static const std::array<Field<P>, 2> fields{field<&P::phrase>("phrase", kRequired),
                                                field<&P::added>("added", kRequired)};
    // Filled separately so that out is replaced only by a complete entry and stays untouched on an
    // error.
    P fresh;
    if (auto res = read_struct(r, n, infrastructure::catalogs::g_phrase_record, std::span<const Field<P>>(fields), fresh); !res)
        return res;
    out = std::move(fresh);
    return ok();
}

}  // namespace qvx::json
