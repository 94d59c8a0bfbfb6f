/*
 * Builds what goes to the dictation service, the signed URL and the JSON audio frames, and reads
 * the replies. A reply passes through read_iflytek_response, which checks its shape and flattens
 * its words into one string, and then through append_iflytek_words, which turns a service error
 * into a failure, extends the transcript and tells whether more is to come. Nothing is kept
 * between calls: the frame index, the count and the transcript belong to the caller.
 */
#include "infrastructure/providers/iflytek_wire.hpp"

#include <algorithm>
#include <ctime>
#include <numeric>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "infrastructure/maintenance/crypto_text.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"

namespace qvx::infrastructure::providers {

namespace {

// Indexed by tm_wday, where 0 is Sunday. The names are fixed English text, since strftime would
// follow the process locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, where 0 is January.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The member named `key` of an object; an error when the key is given twice.
Result<const json::Node*> member(const json::Node& object, std::string_view key) {
    // A missing key is a success holding a null pointer, so callers test the error first, then the
    // pointer, then for a JSON null. The pointer refers into the parsed document and must not
    // outlive it.
    const json::Node* found = nullptr;
    for (std::size_t i = 0; i < object.size(); ++i) {
        if (object.key(i) != key) continue;
        if (found) return fail(fmt::format("duplicate field `{}`", key));
        found = &object.value(i);
    }
    return found;
}

// Names the first member, in text order, whose key comes again later. Sorted, not
// compared pair by pair: a reply may hold many members.
Result<void> check_unique_keys(const json::Node& object) {
    const std::size_t n = object.size();
    if (n < 2) return ok();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so equal keys stand side by side in text order. For the keys b, a, b, a the order is
    // 1, 3, 0, 2; the pairs (1, 3) and (0, 2) match, and the smaller leading index, 0, names b.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return object.key(a) < object.key(b); });
    std::size_t first = n;
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (object.key(order[i]) == object.key(order[i + 1])) first = std::min(first, order[i]);
    if (first < n) return fail(fmt::format("duplicate field `{}`", object.key(first)));
    return ok();
}

// Appends the "w" texts of a result object.
Result<void> collect_words(const json::Node& result, std::string& out) {
    if (!result.is_object()) return fail("invalid type: expected struct IFlytekResult");
    if (auto unique = check_unique_keys(result); !unique) return unique;
    auto ws = member(result, "ws");
    if (!ws) return tl::unexpected(ws.error());
    // A result without words is valid and adds nothing; only a wrong type is an error. The same
    // holds for "cw" and "w" below.
    if (!*ws || (*ws)->is_null()) return ok();
    if (!(*ws)->is_array()) return fail("invalid type: expected a sequence for `ws`");
    for (std::size_t i = 0; i < (*ws)->size(); ++i) {
        const auto& word = (*ws)->at(i);
        if (!word.is_object()) return fail("invalid type: expected struct IFlytekWord");
        if (auto unique = check_unique_keys(word); !unique) return unique;
        auto cw = member(word, "cw");
        if (!cw) return tl::unexpected(cw.error());
        if (!*cw || (*cw)->is_null()) continue;
        if (!(*cw)->is_array()) return fail("invalid type: expected a sequence for `cw`");
        for (std::size_t k = 0; k < (*cw)->size(); ++k) {
            const auto& candidate = (*cw)->at(k);
            if (!candidate.is_object()) return fail("invalid type: expected struct IFlytekCw");
            if (auto unique = check_unique_keys(candidate); !unique) return unique;
            auto w = member(candidate, "w");
            if (!w) return tl::unexpected(w.error());
            if (!*w || (*w)->is_null()) continue;
            if (!(*w)->is_string()) return fail("invalid type: expected a string for `w`");
            // The text of each candidate is appended in order: two words with one candidate each,
            // "good" and " day", give "good day".
            out += (*w)->as_string();
        }
    }
    return ok();
}

}  // namespace

// The Unix epoch gives "Thu, 01 Jan 1970 00:00:00 GMT"; tm_year counts from 1900, so 70 becomes
// 1970. gmtime_r fills the local tm, so concurrent calls share no buffer.
std::string iflytek_date(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The three lines must keep the order that the headers list in build_iflytek_auth_url names, with
// no line break after the last. A signature matches only over identical bytes.
std::string iflytek_signature_origin(std::string_view host, std::string_view date) {
    return fmt::format("host: {}\ndate: {}\nGET {} HTTP/1.1", host, date, kIFlytekPath);
}

std::string build_iflytek_auth_url(std::string_view api_key, std::string_view api_secret,
                                   std::chrono::system_clock::time_point now, std::string_view host) {
    // The same string goes into the signed text and the query; if they differed, the signature
    // would not fit the request.
    const std::string date = iflytek_date(now);
    const std::string signature = maintenance::base64_encode(maintenance::hmac_sha256(api_secret, iflytek_signature_origin(host, date)));
    // Base64 is applied twice: the raw signature bytes become text inside this line, then the
    // whole line becomes one query value.
    const std::string authorization = maintenance::base64_encode(fmt::format(
        R"(api_key="{}", algorithm="hmac-sha256", headers="host date request-line", signature="{}")", api_key, signature));
    // The Base64 "+", "/" and "=" would change meaning in a query: every value is encoded.
    return fmt::format("wss://{}{}?authorization={}&date={}&host={}", host, kIFlytekPath, percent_encode(authorization),
                       percent_encode(date), percent_encode(host));
}

// Matching is exact and case-sensitive. No language, or one that is not listed, such as "it",
// gives Chinese with the mandarin accent.
IFlytekLanguage map_iflytek_language(const std::optional<std::string>& language) {
    if (!language) return {"zh_cn", "mandarin"};
    const std::string& l = *language;
    if (l == "en" || l == "en-US" || l == "en-GB") return {"en_us", ""};
    if (l == "ja" || l == "ja-JP") return {"ja_jp", ""};
    if (l == "ko" || l == "ko-KR") return {"ko_kr", ""};
    if (l == "fr" || l == "fr-FR") return {"fr_fr", ""};
    if (l == "de" || l == "de-DE") return {"de_de", ""};
    if (l == "es" || l == "es-ES") return {"es_es", ""};
    if (l == "ru" || l == "ru-RU") return {"ru-ru", ""};
    return {"zh_cn", "mandarin"};
}

std::string build_iflytek_frame(std::size_t index, std::size_t count, std::string_view chunk, std::string_view app_id,
                                const IFlytekLanguage& language) {
    using ordered = nlohmann::ordered_json;
    // With a count of 3 the statuses run 0, 1, 2.
    const int status = index == 0 ? 0 : (index + 1 == count ? 2 : 1);
    ordered frame = ordered::object();
    // Only the first frame carries the app id and the language settings; later ones hold null in
    // both places.
    if (index == 0) {
        frame["common"] = ordered{{"app_id", app_id}};
        frame["business"] = ordered{{"language", language.language}, {"domain", "iat"}, {"accent", language.accent}, {"ptt", 1}};
    } else {
        frame["common"] = nullptr;
        frame["business"] = nullptr;
    }
    frame["data"] = ordered{{"status", status}, {"format", "audio/L16;rate=16000"}, {"encoding", "raw"},
                            {"audio", maintenance::base64_encode(chunk)}};
    // Invalid UTF-8, in the app id for instance, is replaced, where the default handler would
    // throw.
    return frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<IFlytekResponse> read_iflytek_response(std::string_view text) {
    // Tested before parsing, so an oversized reply costs no parse.
    if (text.size() > kIFlytekMaxReplyBytes)
        return fail(fmt::format("reply of {} bytes is larger than the limit of {} bytes", text.size(), kIFlytekMaxReplyBytes));
    auto document = json::parse(text);
    if (!document) return tl::unexpected(document.error());
    const json::Node& root = document->root;
    if (!root.is_object()) return fail("invalid type: expected struct IFlytekResponse");
    if (auto unique = check_unique_keys(root); !unique) return tl::unexpected(unique.error());
    IFlytekResponse response;
    auto code = member(root, "code");
    if (!code) return tl::unexpected(code.error());
    // Required, since append_iflytek_words tells success from failure by this member alone.
    if (!*code) return fail("missing field `code`");
    const json::Node& c = **code;
    // The range is tested before the cast: 2147483648 is refused instead of wrapping to a negative
    // code.
    if (c.kind() == json::Kind::UInt && c.as_uint() <= 2147483647u) response.code = static_cast<std::int32_t>(c.as_uint());
    else if (c.kind() == json::Kind::NegInt && c.as_negint() >= -2147483648LL) response.code = static_cast<std::int32_t>(c.as_negint());
    else return fail("invalid value: expected i32 for `code`");
    auto message = member(root, "message");
    if (!message) return tl::unexpected(message.error());
    if (*message && !(*message)->is_null()) {
        if (!(*message)->is_string()) return fail("invalid type: expected a string for `message`");
        response.message = (*message)->as_string();
    }
    auto data = member(root, "data");
    if (!data) return tl::unexpected(data.error());
    // A reply without data is valid, as when it brings only a code and a message;
    // append_iflytek_words then adds no words.
    if (!*data || (*data)->is_null()) return response;
    const json::Node& d = **data;
    if (!d.is_object()) return fail("invalid type: expected struct IFlytekResponseData");
    if (auto unique = check_unique_keys(d); !unique) return tl::unexpected(unique.error());
    auto status = member(d, "status");
    if (!status) return tl::unexpected(status.error());
    if (!*status) return fail("missing field `status`");
    // Once data is there, status must be too; 256 would no longer fit the 8-bit field.
    if ((*status)->kind() != json::Kind::UInt || (*status)->as_uint() > 255)
        return fail("invalid value: expected u8 for `status`");
    response.has_data = true;
    response.status = static_cast<std::uint8_t>((*status)->as_uint());
    auto result = member(d, "result");
    if (!result) return tl::unexpected(result.error());
    if (*result && !(*result)->is_null()) {
        // The words gather in the local response, so a failure halfway hands no partial text to
        // the caller.
        if (auto words = collect_words(**result, response.words); !words) return tl::unexpected(words.error());
    }
    return response;
}

Result<IFlytekStep> append_iflytek_words(const IFlytekResponse& response, std::string& transcript) {
    // Tested first, so a reply with an error code adds no words even if it brings some.
    if (response.code != 0) return fail(fmt::format("code={}, msg={}", response.code, response.message));
    if (!response.has_data) return IFlytekStep::Continue;
    // Tested before appending, so a refused reply leaves the transcript as it was.
    if (transcript.size() + response.words.size() > kIFlytekMaxTranscriptBytes)
        return fail(fmt::format("transcript is larger than the limit of {} bytes", kIFlytekMaxTranscriptBytes));
    transcript += response.words;
    // Status 2 ends the dictation; the words of that last reply are already in the transcript.
    return response.status == 2 ? IFlytekStep::Finished : IFlytekStep::Continue;
}

}  // namespace qvx::infrastructure::providers
