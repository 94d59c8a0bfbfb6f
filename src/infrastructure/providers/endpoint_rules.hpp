#pragma once
// The rules that keep API keys off plain HTTP and away from cloud metadata services.
//
// A URL is parsed once (libcurl's URL parser) into an EndpointUrl; the guard classifies
// that parse and the HTTP client sends that same parse, so the host that passed the rules
// is the host the request goes to.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai_provider.hpp"

namespace qvx::infrastructure::providers {

enum class UrlScheme { Https, Http, Other };
enum class HostClass { Loopback, Private, Metadata, Public };

struct HostVerdict {
    UrlScheme scheme = UrlScheme::Other;
    HostClass host_class = HostClass::Public;  // meaningless when scheme is Other
    bool operator==(const HostVerdict&) const = default;
};

// One parsed URL. Copyable; the handle is libcurl's and stays behind this class.
class EndpointUrl {
public:
    // Nothing when the text is not a URL with a host.
    static std::optional<EndpointUrl> parse(std::string_view text);

    EndpointUrl(const EndpointUrl& other);
    EndpointUrl& operator=(const EndpointUrl& other);
    EndpointUrl(EndpointUrl&&) noexcept;
    EndpointUrl& operator=(EndpointUrl&&) noexcept;
    ~EndpointUrl();

    std::string text() const;     // the URL as it is sent
    std::string display() const;  // without query, fragment and user information
    std::string scheme() const;   // lower case
    std::string host() const;     // lower case, without IPv6 brackets
    bool has_userinfo() const;

    void* native_handle() const;  // CURLU*

private:
    struct Impl;
    explicit EndpointUrl(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The class of a host text: bracketed or bare IPv6 literals, IPv4 in any numeric form,
// names with a trailing dot. No name is looked up.
HostClass classify_host(std::string_view host);

// Scheme and host class of one parsed URL. User information makes the verdict Other.
HostVerdict classify_endpoint(const EndpointUrl& url);

// Parses the text (any scheme) and classifies it; Other when it does not parse.
HostVerdict check_endpoint_host(std::string_view url);

// Nothing when the URL may carry a key: "https://" (lower case) to any host but a metadata
// host; "http://" only with allow_local_http to a loopback or private host. A URL with
// user information is refused. Kind auth_missing; the URL shown has no query, fragment
// or user information and is cut to 60 bytes.
std::optional<domain::ProviderError> require_https_endpoint(std::string_view url, bool allow_local_http);

// Parses the URL once and applies require_https_endpoint to that parse: the result is the
// URL to send.
domain::ProviderResult<EndpointUrl> guarded_endpoint(std::string_view url, bool allow_local_http);

// The URL without query, fragment and user information, for messages and logs. Text that
// does not parse loses everything from the first "?" or "#" and anything before an "@"
// in its authority.
std::string url_for_display(std::string_view url);

// Keeps ASCII letters, digits, "-", ".", "_", "~"; every other byte becomes %XX (upper hex).
std::string percent_encode(std::string_view text);

// A value placed in a URL path as one segment ("/" is encoded too).
inline std::string encode_path_segment(std::string_view value) { return percent_encode(value); }

// Appends the connection's query fields (name and value both non-blank) to the URL text.
void apply_custom_request_fields(std::string& url, const std::vector<domain::CustomRequestField>& fields);

// Whether a text is non-empty after trimming blanks.
bool is_non_blank(std::string_view text);

}  // namespace qvx::infrastructure::providers
