#pragma once
// Transport failures and HTTP statuses as ProviderError values.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::size_t kErrorDetailChars = 500;
// Marks the ProviderError of an HTTP 401 or 403 (detail field): the key was refused.
inline constexpr const char* kKeyRefusedDetail = "provider-key-refused";

// The first `max_chars` characters (UTF-8) of a text.
std::string cut_chars(std::string_view text, std::size_t max_chars);
// Network text made fit for a message or the log: cut to 500 characters, then redacted.
std::string network_detail(std::string_view text);

// Removes query, fragment and user information from the URL the error carries.
void strip_url_credentials(TransportError& error);

domain::ActionErrorKind transport_error_kind(const TransportError& error);

domain::ProviderError provider_transport_error(const TransportError& error,
                                               std::optional<std::string> provider_id = std::nullopt);

// Nothing for 200..299. Otherwise "{provider} API Error ({status}): {detail}"; a 429 with a
// Retry-After header adds " Retry-After: N" so the caller can tell the user when to retry.
std::optional<domain::ProviderError> check_provider_status(long status, std::string_view body,
                                                           std::string_view provider_display_name,
                                                           std::optional<std::string> provider_id = std::nullopt,
                                                           std::optional<std::string> retry_after = std::nullopt);

// The same for a whole response (status, body and its Retry-After header).
std::optional<domain::ProviderError> check_provider_response(const HttpResponse& response,
                                                             std::string_view provider_display_name,
                                                             std::optional<std::string> provider_id = std::nullopt);

// Response bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace qvx::infrastructure::providers

namespace qvx::infrastructure::providers {
// The whole audio file, or the "error.provider.audio_read_failed" text.
domain::ProviderResult<std::string> read_audio_file(const std::filesystem::path& path);
// The "file" part of a transcription upload: the recording's bytes under its file name ("audio.wav" without one).
MultipartPart audio_file_part(const std::filesystem::path& path, std::string bytes);
}  // namespace qvx::infrastructure::providers
