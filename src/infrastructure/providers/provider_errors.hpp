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

// The name a failure shows: the connection's own name when it has one, else the service's
// (a local server reached through the OpenAI-compatible adapter is not "OpenAI").
std::string service_name(const domain::ProviderConfig& config, std::string_view service);

// The provider's own message from a JSON error body ("error.message", "error", "message",
// "detail", "error_description", "errors[0].message"), white space flattened, cut to 300
// characters and redacted; nothing when the body holds none.
std::optional<std::string> provider_body_message(std::string_view body);

// Text that keeps its own left-to-right order inside a right-to-left page (a bidi isolate).
std::string ltr_isolate(std::string_view text);

// Removes query, fragment and user information from the URL the error carries.
void strip_url_credentials(TransportError& error);

domain::ActionErrorKind transport_error_kind(const TransportError& error);

// `service` names the connection in the texts that need a name (an empty reply).
domain::ProviderError provider_transport_error(const TransportError& error,
                                               std::optional<std::string> provider_id = std::nullopt,
                                               std::string_view service = {});

// Nothing for 200..299. Otherwise "{provider} API Error ({status}): {message}" (the key-refused
// text for 401 and 403) with the provider's message from its JSON body, or the status's reason
// phrase; then a line saying what to do (400, 404, 422, 408 and 5xx); then, only when the body
// held no message, the body as one redacted "Details:" line. A 429 with a Retry-After header
// adds " Retry-After: N" to the first line so the caller can tell the user when to retry.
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
