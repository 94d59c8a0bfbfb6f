#pragma once
// The one HTTP client of the provider adapters (libcurl with OpenSSL): HTTP/1.1 and
// HTTP/2, proxies from the environment, one total time-out, multipart forms, bodies read
// as they arrive, cancellation through the run's cancel flag. Redirects are never
// followed: a 3xx reaches the caller as a status.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::chrono::milliseconds kProviderRequestTimeout{300'000};
// The body limit of a request that names none, and the most header lines one response may have.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxResponseHeaderLines = 1000;

struct HttpClientOptions {
    // Connection set-up, sending and reading the whole body together.
    std::chrono::milliseconds total_timeout = kProviderRequestTimeout;
    // Trust anchor in PEM form that replaces the system store. Tests only: a loopback
    // server's own certificate authority.
    std::optional<std::string> trusted_ca_pem;
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;     // set for file parts
    std::optional<std::string> content_type;  // set for file parts
};

struct HttpRequest {
    std::string method = "POST";
    EndpointUrl url;  // the parse that passed the endpoint rules
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    std::vector<MultipartPart> multipart;  // when not empty, sent as multipart/form-data
    // Reading stops (without error, over_limit set) once the body grows beyond this many
    // bytes, or at once when the response's Content-Length claims more; 0: no limit.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // Called with each piece of the body as it arrives; returning false ends the reading
    // (the body so far is the response body).
    std::function<bool(std::string_view)> on_data;
    domain::CancelFlag cancel;
    // Set when a header or the body could not be built; the failure surfaces at send.
    std::optional<std::string> build_error;

    explicit HttpRequest(EndpointUrl u, std::string m = "POST") : method(std::move(m)), url(std::move(u)) {}
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // of the final response, in arrival order
    std::string body;
    bool over_limit = false;  // the body passed max_body_bytes and was cut there
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
};

enum class TransportErrorKind { Timeout, Connect, Send, Receive, Cancelled, Other };

// A failure of the client: nothing usable came back.
struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Other;
    std::string text;                // the client's own error text
    std::optional<std::string> url;  // the request URL, when the error names one
    std::string describe() const;    // text, then the URL when there is one
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    const HttpClientOptions& options() const { return options_; }
    tl::expected<HttpResponse, TransportError> send(HttpRequest& request) const;

private:
    HttpClientOptions options_;
};

// A new client with the 300-second total time-out (or the options given).
domain::ProviderResult<HttpClient> build_provider_http_client(HttpClientOptions options = {});

// Header name must be an HTTP token, value free of CR, LF and NUL; otherwise the request
// enters the failed state.
HttpRequest& add_request_header(HttpRequest& request, std::string_view name, std::string_view value);
HttpRequest& add_header_owned(HttpRequest& request, std::string_view name, std::string value);
// The connection's header fields (name and value both non-blank), in order.
HttpRequest& apply_extra_headers(HttpRequest& request, const std::vector<domain::CustomRequestField>& fields);
// Serialises the value as the body; adds Content-Type application/json unless present.
HttpRequest& set_json_body(HttpRequest& request, const nlohmann::json& body);

// The standard reason phrase of a status code ("Too Many Requests"); "" when unknown.
std::string_view http_reason_phrase(long status);

}  // namespace qvx::infrastructure::providers
