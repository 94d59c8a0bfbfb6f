#include "infrastructure/providers/provider_errors.hpp"

#include "core/redact.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::providers {

using domain::ActionErrorKind;
using locale::fill_placeholder;
using locale::translate_key;

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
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
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return len;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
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

ActionErrorKind transport_error_kind(const TransportError& error) {
    switch (error.kind) {
        case TransportErrorKind::Timeout:
        case TransportErrorKind::Connect:
        case TransportErrorKind::Send:
        case TransportErrorKind::Receive: return ActionErrorKind::ProviderUnavailable;
        case TransportErrorKind::Cancelled: return ActionErrorKind::Cancelled;
        case TransportErrorKind::Other: return ActionErrorKind::ProviderError;
    }
    return ActionErrorKind::ProviderError;
}

domain::ProviderError provider_transport_error(const TransportError& error, std::optional<std::string> provider_id) {
    std::string message;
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
    if (status >= 200 && status <= 299) return std::nullopt;
    // A refused key is its own case: the user must mend the key, not the model.
    const bool key_refused = status == 401 || status == 403;
    std::string message = translate_key(key_refused ? "error.provider.key_refused" : "error.provider.api_error");
    message = fill_placeholder(message, "{provider}", provider_display_name);
    message = fill_placeholder(message, "{status}", std::to_string(status));
    message = fill_placeholder(message, "{detail}", network_detail(body));
    if (status == 429 && retry_after && is_non_blank(*retry_after)) {
        message += " Retry-After: " + network_detail(cut_chars(*retry_after, 40));
    }
    const ActionErrorKind kind = (status == 408 || (status >= 500 && status <= 599))
                                     ? ActionErrorKind::ProviderUnavailable
                                     : ActionErrorKind::ProviderError;
    return domain::ProviderError{std::move(message), std::move(provider_id), kind,
                                 key_refused ? std::optional<std::string>(kKeyRefusedDetail) : std::nullopt};
}

std::optional<domain::ProviderError> check_provider_response(const HttpResponse& response,
                                                             std::string_view provider_display_name,
                                                             std::optional<std::string> provider_id) {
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
    if (file_name.empty()) file_name = "audio.wav";
    return {"file", std::move(bytes), std::move(file_name), std::string("application/octet-stream")};
}

domain::ProviderResult<std::string> read_audio_file(const std::filesystem::path& path) {
    auto failed = [&](const std::string& why) {
        return domain::provider_failure(
            fill_placeholder(translate_key("error.provider.audio_read_failed"), "{error}", why));
    };
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return failed("Is a directory (os error 21)");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return failed(std::error_code(errno, std::generic_category()).message() + ": " + path.string());
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failed("read error: " + path.string());
    return data;
}

}  // namespace qvx::infrastructure::providers
