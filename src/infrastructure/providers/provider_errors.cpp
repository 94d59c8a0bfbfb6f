/*
 * Turns what goes wrong while talking to a provider into a ProviderError with translated text and
 * a kind. Transport failures enter through provider_transport_error, HTTP replies through
 * check_provider_response, which decodes the body and hands over to check_provider_status. Both
 * paths pass network text through cutting and redaction before it reaches a message, and wrap
 * quoted text in a bidi isolate where it fills a detail placeholder. The end of the code reads an
 * audio file and packs it as an upload part, using the same translated-failure style. No state is
 * shared between the functions.
 */
#include "infrastructure/providers/provider_errors.hpp"

#include <utility>

#include "core/json/outside_json.hpp"
#include "core/redact.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::providers {

using domain::ActionErrorKind;
using locale::fill_placeholder;
using locale::translate_key;

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    // Plain char may be signed, which would make a byte such as 0xC3 negative and break the range
    // tests below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = 0;
    // The bounds of the second byte. Four lead bytes narrow them: E0 and F0 to refuse overlong
    // forms, ED to refuse surrogates, F4 to stay within U+10FFFF. For example ED A0 80 would be
    // U+D800, and is refused because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads of the following bytes, which would otherwise run past the end on
    // a sequence cut short.
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return len;
}

constexpr std::size_t kBodyMessageChars = 300;
constexpr std::size_t kBodyDetailChars = 200;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Each run of white space becomes one space, written only once a later character follows it.
// Leading and trailing runs therefore vanish: " a \n b " gives "a b", and a text of white space
// alone gives an empty string.
std::string flatten_whitespace(std::string_view text) {
    std::string out;
    bool pending = false;
    for (unsigned char c : text) {
        if (is_space(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += static_cast<char>(c);
    }
    return out;
}

// A text member, or the text inside a member that holds {"message": …} or [{"msg"|"message": …}].
std::optional<std::string> message_in(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        // The first of these names that holds a string wins. A member of another type is passed
        // over, and nested objects are not searched.
        for (const char* name : {"message", "msg", "detail"}) {
            auto it = value.find(name);
            if (it != value.end() && it->is_string()) return it->get<std::string>();
        }
    }
    // Only the first element is looked at, by the same rules, so [{"msg":"too long"},{"msg":"x"}]
    // gives "too long".
    if (value.is_array() && !value.empty()) return message_in(value.front());
    return std::nullopt;
}

// What the user should do about a refused request, by status; empty where the first line says it.
std::string advice_for_status(long status) {
    if (status == 408 || (status >= 500 && status <= 599)) return translate_key("error.provider.advice_server");
    if (status == 400 || status == 404 || status == 422) return translate_key("error.provider.advice_request");
    return {};
}

}  // namespace

std::string service_name(const domain::ProviderConfig& config, std::string_view service) {
    if (is_non_blank(config.connection_name)) return config.connection_name;
    return std::string(service);
}

std::optional<std::string> provider_body_message(std::string_view body) {
    nlohmann::json parsed = qvx::json::parse_outside_json(body);
    // A body that is not JSON, or whose top level is an array or a plain value, gives nothing. The
    // caller then falls back to the raw body.
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    // The order is the priority. A member without usable text does not end the search:
    // {"error":{},"message":"Bad model"} finds nothing under "error" and returns "Bad model".
    for (const char* name : {"error", "message", "detail", "error_description", "errors"}) {
        auto it = parsed.find(name);
        if (it == parsed.end()) continue;
        if (auto text = message_in(*it)) {
            std::string flat = flatten_whitespace(*text);
            // Flattening comes before the cut so that indentation and line breaks do not use up
            // the character limit.
            if (!flat.empty()) return redact_secrets(cut_chars(flat, kBodyMessageChars));
        }
    }
    return std::nullopt;
}

std::string ltr_isolate(std::string_view text) {
    // LEFT-TO-RIGHT ISOLATE … POP DIRECTIONAL ISOLATE: what <bdi dir="ltr"> does, in plain text.
    return "\xE2\x81\xA6" + std::string(text) + "\xE2\x81\xA9";
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    // Enough for valid input. Each replaced byte grows from one byte to three, so the string may
    // still have to grow.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped after a failure, so a valid character right behind a broken
            // sequence survives. E2 82 41 gives two replacement characters and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
        // is made where the next character would start and never splits one: "aéb" cut to 2 stops
        // before "b", at byte 3, and returns "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == max_chars) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

std::string network_detail(std::string_view text) { return redact_secrets(cut_chars(text, kErrorDetailChars)); }

void strip_url_credentials(TransportError& error) {
    if (error.url) error.url = url_for_display(*error.url);
}

// Timeout, connect, send and receive failures share the kind that check_provider_status gives to
// 408 and 5xx, so callers see one "unavailable" case for both sources.
ActionErrorKind transport_error_kind(const TransportError& error) {
    switch (error.kind) {
        case TransportErrorKind::Timeout:
        case TransportErrorKind::Connect:
        case TransportErrorKind::Send:
        case TransportErrorKind::Receive: return ActionErrorKind::ProviderUnavailable;
        case TransportErrorKind::Cancelled: return ActionErrorKind::Cancelled;
        case TransportErrorKind::Other: return ActionErrorKind::ProviderError;
    }
    // Reached only by a value outside the enumerators. The switch has no default label, which lets
    // compilers warn when a new kind is not handled.
    return ActionErrorKind::ProviderError;
}

domain::ProviderError provider_transport_error(const TransportError& error, std::optional<std::string> provider_id,
                                               std::string_view service) {
    std::string message;
    // The server took the request and closed the connection without a status line.
    if (error.kind == TransportErrorKind::Receive && error.text.find("Empty reply from server") != std::string::npos) {
        // Without a service name the sentence still needs a subject, so a generic one fills the
        // placeholder.
        const std::string name = is_non_blank(service) ? std::string(service) : std::string("The server");
        message = fill_placeholder(translate_key("error.provider.empty_reply"), "{provider}", name);
        message += "\n" + fill_placeholder(translate_key("error.provider.details"), "{detail}",
                                           ltr_isolate(network_detail(error.describe())));
        return {std::move(message), std::move(provider_id), transport_error_kind(error), std::nullopt};
    }
    // Send, Other and the remaining Receive failures go to the default branch, the one here that
    // shows the transport's own description.
    switch (error.kind) {
        case TransportErrorKind::Timeout:
            message = translate_key("error.provider.timeout") + " \xE2\x80\x94 " +
                      translate_key("error.provider.timeout_hint");
            break;
        case TransportErrorKind::Connect: message = translate_key("error.provider.connection_error"); break;
        case TransportErrorKind::Cancelled: message = translate_key("status.processing_cancelled"); break;
        default:
            message = translate_key("error.provider.stream_error") + ": " + network_detail(error.describe());
            break;
    }
    return {std::move(message), std::move(provider_id), transport_error_kind(error), std::nullopt};
}

std::optional<domain::ProviderError> check_provider_status(long status, std::string_view body,
                                                           std::string_view provider_display_name,
                                                           std::optional<std::string> provider_id,
                                                           std::optional<std::string> retry_after) {
    // Everything outside 2xx is an error here, redirects (3xx) included.
    if (status >= 200 && status <= 299) return std::nullopt;
    // A refused key is its own case: the user must mend the key, not the model.
    const bool key_refused = status == 401 || status == 403;
    const std::optional<std::string> said = provider_body_message(body);
    // The raw body, when it said nothing we could read, as one line at most.
    std::string raw;
    if (!said && is_non_blank(body)) {
        // Cut and redacted first, flattened next, then cut again to the shorter limit for one
        // line.
        const std::string flat = flatten_whitespace(network_detail(body));
        raw = cut_chars(flat, kBodyDetailChars);
        // cut_chars returns a prefix, so a smaller byte size means that text was dropped, and the
        // ellipsis shows it.
        if (raw.size() < flat.size()) raw += "\xE2\x80\xA6";
    }
    // The detail text falls back in steps: the provider's message, the reason phrase, then "HTTP"
    // with the number. For a refused key the raw body takes the place of the phrase, and moving it
    // out leaves raw empty, so the same text is not repeated in the details line at the end.
    std::string shown = said ? *said : std::string(http_reason_phrase(status));
    // The key-refused text has its own detail line: the raw body goes there.
    if (key_refused && !said && !raw.empty()) shown = std::exchange(raw, {});
    if (shown.empty()) shown = "HTTP " + std::to_string(status);
    std::string message = translate_key(key_refused ? "error.provider.key_refused" : "error.provider.api_error");
    message = fill_placeholder(message, "{provider}", provider_display_name);
    message = fill_placeholder(message, "{status}", std::to_string(status));
    // Filled last, so a "{status}" that happens to stand in the provider's own text is shown as it
    // came.
    message = fill_placeholder(message, "{detail}", ltr_isolate(shown));
    // Added before the advice and details lines, because the hint must end up on the first line.
    if (status == 429 && retry_after && is_non_blank(*retry_after)) {
        message += " Retry-After: " + network_detail(cut_chars(*retry_after, 40));
    }
    if (const std::string advice = advice_for_status(status); !advice.empty()) message += "\n" + advice;
    if (!raw.empty())
        message += "\n" + fill_placeholder(translate_key("error.provider.details"), "{detail}", ltr_isolate(raw));
    // The same range as the server advice in advice_for_status; keep the two in step. A 429 stays
    // a ProviderError.
    const ActionErrorKind kind = (status == 408 || (status >= 500 && status <= 599))
                                     ? ActionErrorKind::ProviderUnavailable
                                     : ActionErrorKind::ProviderError;
    return domain::ProviderError{std::move(message), std::move(provider_id), kind,
                                 key_refused ? std::optional<std::string>(kKeyRefusedDetail) : std::nullopt};
}

std::optional<domain::ProviderError> check_provider_response(const HttpResponse& response,
                                                             std::string_view provider_display_name,
                                                             std::optional<std::string> provider_id) {
    // Decoding first means that stray bytes in the body cannot put invalid UTF-8 into the parsed
    // or quoted text.
    return check_provider_status(response.status, decode_utf8_lossy(response.body), provider_display_name,
                                 std::move(provider_id), response.header("Retry-After"));
}

}  // namespace qvx::infrastructure::providers

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qvx::infrastructure::providers {

MultipartPart audio_file_part(const std::filesystem::path& path, std::string bytes) {
    std::string file_name = path.filename().string();
    // A path that ends in a separator has an empty file name.
    if (file_name.empty()) file_name = "audio.wav";
    return {"file", std::move(bytes), std::move(file_name), std::string("application/octet-stream")};
}

domain::ProviderResult<std::string> read_audio_file(const std::filesystem::path& path) {
    auto failed = [&](const std::string& why) {
        return domain::provider_failure(
            fill_placeholder(translate_key("error.provider.audio_read_failed"), "{error}", why));
    };
    std::error_code ec;
    // On POSIX systems opening a directory for reading can succeed, so it is ruled out before the
    // open. With the error_code overload a path that cannot be examined does not throw; it goes on
    // to the open below.
    if (std::filesystem::is_directory(path, ec)) return failed("Is a directory (os error 21)");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return failed(std::error_code(errno, std::generic_category()).message() + ": " + path.string());
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failed("read error: " + path.string());
    return data;
}

}  // namespace qvx::infrastructure::providers
