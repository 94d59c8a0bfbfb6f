/*
 * Decides which URLs may carry an API key, and prepares URL text for requests and messages.
 * guarded_endpoint and require_https_endpoint parse the text into an EndpointUrl, then
 * check_parsed compares the scheme as typed with the parsed one and asks classify_endpoint for the
 * host class. classify_host works on the text alone: metadata names first, then IPv4, then IPv6,
 * then local suffixes. A refusal goes through url_for_display before it reaches the message.
 * guarded_endpoint hands back the parse it checked, so nothing is parsed again between check and
 * use.
 */
#include "infrastructure/providers/endpoint_rules.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace qvx::infrastructure::providers {

namespace {

// Whole lower-case host texts of cloud instance-metadata services.
constexpr std::array<std::string_view, 2> kMetadataNames = {"metadata.google.internal", "metadata"};
constexpr std::array<std::uint8_t, 4> kMetadataV4 = {169, 254, 169, 254};
// fd00:ec2::254
constexpr std::array<std::uint8_t, 16> kMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

HostClass classify_v4(const std::array<std::uint8_t, 4>& a) {
    if (a == kMetadataV4) return HostClass::Metadata;
    if (a[0] == 127 || a[0] == 0) return HostClass::Loopback;
    if (a[0] == 10) return HostClass::Private;
    // The mask keeps the high four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 &
    // 0xf0 is 32.
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return HostClass::Private;
    if (a[0] == 192 && a[1] == 168) return HostClass::Private;
    if (a[0] == 169 && a[1] == 254) return HostClass::Private;
    return HostClass::Public;
}

// IPv4 in dotted, short, decimal, hexadecimal or octal form, as resolvers accept it.
std::optional<std::array<std::uint8_t, 4>> parse_v4(const std::string& host) {
    if (host.empty()) return std::nullopt;
    // Expects lower-case text. The leading digit asked for below keeps a name made of hex letters,
    // such as "face", from being read as a number.
    const bool numeric = std::all_of(host.begin(), host.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x';
    });
    if (!numeric || !std::isdigit(static_cast<unsigned char>(host[0]))) return std::nullopt;
    in_addr addr{};
    // inet_aton also reads the short forms: "127.1", "0x7f.1" and "2130706433" all become
    // 127.0.0.1.
    if (::inet_aton(host.c_str(), &addr) == 0) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    // s_addr is in network byte order, so out[0] is the first number of the dotted form on every
    // machine.
    std::memcpy(out.data(), &addr.s_addr, 4);
    return out;
}

HostClass classify_v6(const std::array<std::uint8_t, 16>& a) {
    // Tested before the fc00::/7 rule, which also covers this address and would return Private.
    if (a == kMetadataV6) return HostClass::Metadata;
    const bool zero_prefix = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
    if (zero_prefix && (a[15] == 0 || a[15] == 1)) return HostClass::Loopback;  // :: and ::1
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        a[10] == 0xff && a[11] == 0xff;
    if (mapped) return classify_v4({a[12], a[13], a[14], a[15]});
    if ((a[0] & 0xfe) == 0xfc) return HostClass::Private;                 // fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return HostClass::Private;  // fe80::/10
    return HostClass::Public;
}

// Copies one part out of the handle and frees libcurl's string. A part that is absent and a failed
// read both give an empty string, so callers cannot tell them apart.
std::string curl_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

std::string cut_bytes_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[end] is the first byte left out. If it is a continuation byte, the cut would split a
    // character, so end moves back to the lead byte. With limit 60 and a two-byte character at
    // bytes 59 and 60, the result has 59 bytes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// The URL is stripped for display before it is cut, so the 60 bytes are counted on text that no
// longer holds the query or user information.
domain::ProviderError endpoint_refused(std::string_view url) {
    return {"Endpoint URL must use HTTPS (got: " + cut_bytes_utf8(url_for_display(url), 60) +
                "). HTTP is only allowed for localhost.",
            std::nullopt, domain::ActionErrorKind::AuthMissing, std::nullopt};
}

}  // namespace

// ---- EndpointUrl ----

struct EndpointUrl::Impl {
    // Owned by this Impl and freed once in its destructor. It can be null, since parse creates the
    // Impl before it knows whether curl_url succeeded.
    CURLU* handle = nullptr;
    ~Impl() {
        if (handle) curl_url_cleanup(handle);
    }
};

EndpointUrl::EndpointUrl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<EndpointUrl> EndpointUrl::parse(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->handle = curl_url();
    if (!impl->handle) return std::nullopt;
    const std::string owned(text);
    // The flag lets schemes unknown to libcurl parse too, which leaves the verdict on them to
    // classify_endpoint. No default scheme is requested, so text without one fails here.
    if (curl_url_set(impl->handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    EndpointUrl url(std::move(impl));
    if (url.host().empty()) return std::nullopt;
    return url;
}

// A deep copy: each object gets its own libcurl handle, so destroying one leaves the other intact.
EndpointUrl::EndpointUrl(const EndpointUrl& other) : impl_(std::make_unique<Impl>()) {
    impl_->handle = curl_url_dup(other.impl_->handle);
}

EndpointUrl& EndpointUrl::operator=(const EndpointUrl& other) {
    if (this != &other) {
        auto copy = std::make_unique<Impl>();
        copy->handle = curl_url_dup(other.impl_->handle);
        impl_ = std::move(copy);
    }
    return *this;
}

// Defaulted here because Impl is incomplete in the header. A moved-from object holds no Impl, so
// it may be assigned to or destroyed, but its other methods must not be called.
EndpointUrl::EndpointUrl(EndpointUrl&&) noexcept = default;
EndpointUrl& EndpointUrl::operator=(EndpointUrl&&) noexcept = default;
EndpointUrl::~EndpointUrl() = default;

std::string EndpointUrl::text() const { return curl_part(impl_->handle, CURLUPART_URL); }

std::string EndpointUrl::display() const {
    // Parts are cleared on a duplicate, because clearing them on impl_->handle would change the
    // URL that is sent.
    CURLU* copy = curl_url_dup(impl_->handle);
    if (!copy) return {};
    curl_url_set(copy, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(copy, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(copy, CURLUPART_USER, nullptr, 0);
    curl_url_set(copy, CURLUPART_OPTIONS, nullptr, 0);
    std::string out = curl_part(copy, CURLUPART_URL);
    curl_url_cleanup(copy);
    return out;
}

std::string EndpointUrl::scheme() const { return lower(curl_part(impl_->handle, CURLUPART_SCHEME)); }

std::string EndpointUrl::host() const {
    std::string host = lower(curl_part(impl_->handle, CURLUPART_HOST));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

bool EndpointUrl::has_userinfo() const {
    char* value = nullptr;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        // libcurl reports a missing part with an error code, so the first part that can be read
        // settles the answer.
        if (curl_url_get(impl_->handle, part, &value, 0) == CURLUE_OK && value) {
            curl_free(value);
            return true;
        }
    }
    return false;
}

// Still owned by this object: the caller must not free it, and it is valid until the object is
// destroyed, moved from or assigned to.
void* EndpointUrl::native_handle() const { return impl_->handle; }

// ---- classification ----

HostClass classify_host(std::string_view raw) {
    std::string host = lower(raw);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Drops an IPv6 zone, as in "fe80::1%eth0", which inet_pton would reject. Text without a colon
    // keeps its "%".
    if (auto zone = host.find('%'); zone != std::string::npos && host.find(':') != std::string::npos) {
        host.resize(zone);
    }
    while (!host.empty() && host.back() == '.') host.pop_back();

    // Compared after lower-casing and after trailing dots are gone, so "Metadata.Google.Internal."
    // matches as well.
    if (std::find(kMetadataNames.begin(), kMetadataNames.end(), host) != kMetadataNames.end()) {
        return HostClass::Metadata;
    }
    if (host == "localhost") return HostClass::Loopback;
    if (auto v4 = parse_v4(host)) return classify_v4(*v4);
    if (host.find(':') != std::string::npos) {
        std::array<std::uint8_t, 16> v6{};
        if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return classify_v6(v6);
        // A colon without a valid IPv6 address counts as Public, the class that is refused over
        // plain HTTP.
        return HostClass::Public;
    }
    if (ends_with(host, ".local") || ends_with(host, ".lan") || ends_with(host, ".home.arpa")) {
        return HostClass::Private;
    }
    return HostClass::Public;
}

HostVerdict classify_endpoint(const EndpointUrl& url) {
    const std::string scheme = url.scheme();
    const std::string host = url.host();
    if (host.empty() || url.has_userinfo()) return {};
    HostVerdict verdict;
    if (scheme == "https") verdict.scheme = UrlScheme::Https;
    else if (scheme == "http") verdict.scheme = UrlScheme::Http;
    else return {};
    verdict.host_class = classify_host(host);
    return verdict;
}

HostVerdict check_endpoint_host(std::string_view url) {
    // Blanks around the text are forgiven here, whereas require_https_endpoint and
    // guarded_endpoint take the text exactly as given.
    std::string_view trimmed = url;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    auto parsed = EndpointUrl::parse(trimmed);
    if (!parsed) return {};
    return classify_endpoint(*parsed);
}

namespace {
std::optional<domain::ProviderError> check_parsed(std::string_view text, const EndpointUrl& parsed,
                                                  bool allow_local_http) {
    const bool https_text = text.substr(0, 8) == "https://";
    const bool http_text = text.substr(0, 7) == "http://";
    if (!https_text && !http_text) return endpoint_refused(text);
    const HostVerdict verdict = classify_endpoint(parsed);
    // Other also stands for a URL with user information. Metadata hosts are refused here for both
    // schemes, before the HTTPS rule can accept them.
    if (verdict.scheme == UrlScheme::Other || verdict.host_class == HostClass::Metadata) {
        return endpoint_refused(text);
    }
    if (verdict.scheme == UrlScheme::Https && https_text) return std::nullopt;
    const bool local = verdict.host_class == HostClass::Loopback || verdict.host_class == HostClass::Private;
    if (verdict.scheme == UrlScheme::Http && http_text && allow_local_http && local) return std::nullopt;
    return endpoint_refused(text);
}
}  // namespace

std::optional<domain::ProviderError> require_https_endpoint(std::string_view url, bool allow_local_http) {
    auto parsed = EndpointUrl::parse(url);
    if (!parsed) return endpoint_refused(url);
    return check_parsed(url, *parsed, allow_local_http);
}

domain::ProviderResult<EndpointUrl> guarded_endpoint(std::string_view url, bool allow_local_http) {
    auto parsed = EndpointUrl::parse(url);
    if (!parsed) return tl::unexpected(endpoint_refused(url));
    if (auto refused = check_parsed(url, *parsed, allow_local_http)) return tl::unexpected(std::move(*refused));
    return std::move(*parsed);
}

std::string url_for_display(std::string_view url) {
    if (auto parsed = EndpointUrl::parse(url)) return parsed->display();
    std::string text(url.substr(0, url.find_first_of("?#")));
    const auto scheme_end = text.find("://");
    const std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto authority_end = text.find('/', authority_start);
    // Searches backwards from the end of the authority: the last "@" there counts, and one in the
    // path is left alone.
    const auto at = text.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
    if (at != std::string::npos && at >= authority_start) text.erase(authority_start, at + 1 - authority_start);
    return text;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned, or c >> 4 could be negative and index before kHex. "/" is 0x2F
    // and becomes "%2F"; a two-byte UTF-8 character becomes two escapes.
    for (unsigned char c : text) {
        const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (ascii_alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

bool is_non_blank(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

void apply_custom_request_fields(std::string& url, const std::vector<domain::CustomRequestField>& fields) {
    for (const auto& field : fields) {
        if (field.transport != domain::FieldTransport::Query) continue;
        if (!is_non_blank(field.name) || !is_non_blank(field.value)) continue;
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += percent_encode(field.name);
        url += '=';
        url += percent_encode(field.value);
    }
}

}  // namespace qvx::infrastructure::providers
