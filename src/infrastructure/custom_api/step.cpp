/*
 * Renders one configured API step into an HTTP request, sends it, and turns the reply into
 * variables. run_custom_api_step drives this: it fills the templates from the shared variable map,
 * has the URL checked by guard_step_url, and builds credentials, headers and body.
 * send_following_redirects then performs the exchange, putting each redirect target through the
 * same URL check. One Deadline, started before rendering, covers all hops together. Values taken
 * from an accepted reply go back into the map under "steps.<n>.<name>", so steps have to run in
 * order if a later template is to use an earlier result.
 */
#include "infrastructure/custom_api/step.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/custom_api/encoding.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace qvx::infrastructure::custom_api {

namespace {

using domain::ActionErrorKind;
using domain::ProviderError;
using providers::EndpointUrl;
using providers::HttpRequest;
using providers::HttpResponse;

std::string step_label(std::size_t n, const CustomApiStep& step) {
    return "Step " + std::to_string(n) + " '" + step.name + "'";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold for bytes above 0x7F.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Path traversal, then scheme and host: https to any host but a metadata service; http
// only to loopback and private hosts. The URL is parsed once and that parse is sent.
domain::ProviderResult<EndpointUrl> guard_step_url(const std::string& url, std::size_t n) {
    using locale::translate_key;
    // Looks at the raw text and so has to come before the parse: by default libcurl folds dot
    // segments while parsing, turning "/a/../b" into "/b", and nothing would be left to find.
    if (contains(url, "/../") || contains(url, "/..?") || (url.size() >= 3 && url.ends_with("/..")))
        return domain::provider_failure(translate_key("error.url_path_traversal"), ActionErrorKind::AuthMissing);
    auto parsed = EndpointUrl::parse(url);
    // Stays false when the URL does not parse, so a malformed URL gets the same refusal as a
    // forbidden host.
    bool allowed = false;
    if (parsed) {
        const auto verdict = providers::classify_endpoint(*parsed);
        using providers::HostClass;
        using providers::UrlScheme;
        // An allow list: a scheme and host class pair not named here is refused, plain http to a
        // public host for example. A new host class is therefore closed to http but open to https
        // until it is handled here.
        allowed = (verdict.scheme == UrlScheme::Https && verdict.host_class != HostClass::Metadata) ||
                  (verdict.scheme == UrlScheme::Http &&
                   (verdict.host_class == HostClass::Loopback || verdict.host_class == HostClass::Private));
    }
    if (!allowed) {
        std::string text = translate_key("error.custom_api.step_http_not_allowed");
        text = locale::fill_placeholder(text, "{step}", std::to_string(n));
        text = locale::fill_placeholder(text, "{url}", providers::cut_chars(providers::url_for_display(url), 60));
        return domain::provider_failure(std::move(text), ActionErrorKind::AuthMissing);
    }
    // Hands over the parsed object instead of the text, so the URL that was checked cannot be read
    // differently by a second parse when it is sent.
    return std::move(*parsed);
}

// "scheme://host:port" with the default port filled in.
std::string origin_of(const EndpointUrl& url) {
    auto* h = static_cast<CURLU*>(url.native_handle());
    char* port = nullptr;
    std::string p;
    if (curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) p = port;
    curl_free(port);
    return url.scheme() + "://" + url.host() + ":" + p;
}

// The Location of a redirect resolved against the URL it answered.
std::optional<std::string> resolve_location(const EndpointUrl& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url_dup(static_cast<CURLU*>(base.native_handle())),
                                                         curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(h.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Appends name=value (form-encoded) to the query.
std::optional<EndpointUrl> with_query_pair(const EndpointUrl& url, const std::string& name, const std::string& value) {
    EndpointUrl copy = url;
    std::string pair = name + "=" + value;
    // With both flags curl adds the "&" where a query already exists and encodes the pair except
    // for its first "=". Name "k" with value "a&b" on "?x=1" becomes "?x=1&k=a%26b", so the value
    // cannot split into further pairs.
    if (curl_url_set(static_cast<CURLU*>(copy.native_handle()), CURLUPART_QUERY, pair.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    return copy;
}

// Removes the query pairs named `name` (a server that copies the key into its redirect).
std::string without_query_key(const std::string& url, const std::string& name) {
    // An empty name means that the step has no query credential, so the URL goes back untouched.
    if (name.empty()) return url;
    auto q = url.find('?');
    if (q == std::string::npos) return url;
    // The fragment is kept out of the scan and put back at the end. Without this, a last pair
    // would take "#part" as the end of its value, and removing that pair would lose the fragment
    // too.
    auto hash = url.find('#', q);
    std::string query = url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    std::string kept;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::string key = pair.substr(0, pair.find('='));
        // Names are compared after percent-decoding, so "k%65y=1" is also removed for the name
        // "key". The pairs that stay are copied in their original encoding.
        char* decoded = curl_unescape(key.c_str(), static_cast<int>(key.size()));
        std::string plain = decoded ? decoded : key;
        curl_free(decoded);
        // Empty pairs are dropped along the way. For the name "key", "a=1&&key=s&b=2" becomes
        // "a=1&b=2".
        if (plain != name && !pair.empty()) kept += (kept.empty() ? "" : "&") + pair;
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    std::string out = url.substr(0, q);
    if (!kept.empty()) out += "?" + kept;
    if (hash != std::string::npos) out += url.substr(hash);
    return out;
}

// Decides which headers are withheld from another origin. The marks match anywhere in the
// lowercased name, so the test leans towards dropping: "X-Author" goes as well, because it
// contains "auth". The header name configured for an API key is compared separately, since it may
// contain none of the marks.
bool is_credential_header(std::string_view name, const std::optional<CustomApiAuth>& auth) {
    const std::string l = lower(name);
    static constexpr std::string_view kMarks[] = {"auth", "api-key", "api_key", "secret", "token", "credential",
                                                  "cookie"};
    for (auto m : kMarks)
        if (contains(l, m)) return true;
    return auth && auth->auth_type.kind == CustomApiAuthType::Kind::ApiKeyHeader &&
           l == lower(auth->auth_type.name);
}

// Checks the "type/subtype" form of a multipart part's content type. Parameters are cut off before
// the test: "text/plain; charset=utf-8" is judged as "text" and "plain". "image/" fails because an
// empty token is not accepted.
bool is_valid_media_type(std::string_view type) {
    auto token = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
        });
    };
    auto slash = type.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view subtype = type.substr(slash + 1);
    subtype = subtype.substr(0, subtype.find(';'));
    // trim returns a temporary string that token sees through a view. This holds because the
    // temporary lives until the end of the full expression; keeping the view in a variable would
    // leave it dangling.
    return token(type.substr(0, slash)) && token(trim(subtype));
}

// The end of the step's time as an absolute point on the monotonic clock, so several requests can
// share one budget and a change of the wall clock does not move it. The clock is held by reference
// and must outlive this object.
struct Deadline {
    const Clock& clock;
    Clock::MonoTime end;
    std::chrono::milliseconds remaining() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.monotonic_now());
        // Never less than 1 ms, because libcurl reads a timeout of zero as no limit, and a
        // negative one makes no sense.
        return std::max(left, std::chrono::milliseconds(1));
    }
    bool passed() const { return clock.monotonic_now() >= end; }
};

// Marks the end of the step's time through the detail field alone and carries no readable text.
// custom_api_step_timeout_error builds the sentence, which needs the seconds and the loop
// iteration that are not known here.
ProviderError timed_out() {
    ProviderError e;
    e.detail = kStepTimedOut;
    return e;
}

// Sends the request and follows up to three redirects by hand. Each hop passes the
// step's URL rules; https never falls back to http; credentials stay with the origin
// they were meant for.
domain::ProviderResult<HttpResponse> send_following_redirects(HttpRequest request, const CustomApiStep& step,
                                                              std::size_t n, const StepHttp& http,
                                                              const Deadline& deadline) {
    const std::string label = step_label(n, step);
    // Taken once from the first URL and compared on every hop. Comparing with the previous hop
    // instead would treat a second hop within a foreign host as the same origin.
    const std::string first_origin = origin_of(request.url);
    const std::string query_key = step.auth && step.auth->auth_type.kind == CustomApiAuthType::Kind::ApiKeyQuery
                                      ? step.auth->auth_type.name
                                      : std::string();
    for (std::size_t hop = 0;; ++hop) {
        providers::HttpClientOptions options = http.client;
        // Recomputed for every hop. With a 30 s limit and 12 s used by the first request, the
        // second gets at most 18 s, or less if the client's own limit is shorter.
        options.total_timeout = std::min(options.total_timeout, deadline.remaining());
        providers::HttpClient client(options);
        auto response = client.send(request);
        if (!response) {
            // A transport timeout counts as the step's own only once the deadline has passed. If
            // the shorter limit from the client options ran out first, it is reported below as a
            // failed request.
            if (response.error().kind == providers::TransportErrorKind::Timeout && deadline.passed())
                return tl::unexpected(timed_out());
            std::string detail = providers::network_detail(response.error().text);
            // A reply that breaks off after its status line is a failed read, not a failed request.
            if (response.error().kind == providers::TransportErrorKind::Receive) {
                log::error("[CustomAPI] Step {} failed to read response: {}", n, detail);
                return domain::provider_failure(label + " failed to read response: " + detail);
            }
            log::error("[CustomAPI] Step {} request failed: {}", n, detail);
            return domain::provider_failure(label + " request failed: " + detail);
        }
        const long status = response->status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        auto location = response->header("location");
        // A redirect status without a Location header is returned as it is; the caller's status
        // check then reports it as an API error.
        if (!redirect || !location) return std::move(*response);
        // Hop 0 is the original request, so a limit of three allows four requests in all, and a
        // redirect answered to the fourth is refused.
        if (hop >= kMaxStepRedirects)
            return domain::provider_failure(label + " request failed: too many redirects (more than " +
                                            std::to_string(kMaxStepRedirects) + ")");
        auto target = resolve_location(request.url, *location);
        if (!target) return domain::provider_failure(label + " request failed: invalid redirect location");
        // The target is chosen by the server, so it has to meet the same rules as the configured
        // URL. Without this check a public host could send the request on to a metadata service.
        auto next_url = guard_step_url(*target, n);
        if (!next_url) return tl::unexpected(next_url.error());
        if (request.url.scheme() == "https" && next_url->scheme() != "https")
            return domain::provider_failure(label + " request failed: redirect from HTTPS to HTTP refused");
        // Headers are erased from the request itself, so they stay gone for all later hops, even
        // if a redirect leads back to the first origin. The checked URL needs no second check
        // after the key is stripped, since only its query changes.
        if (origin_of(*next_url) != first_origin) {
            auto& headers = request.headers;
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [&](const providers::HttpHeader& h) { return is_credential_header(h.name, step.auth); }),
                          headers.end());
            if (!query_key.empty()) {
                auto stripped = EndpointUrl::parse(without_query_key(next_url->text(), query_key));
                if (stripped) next_url = std::move(*stripped);
            }
        }
        // A 303 turns any method into GET, while 301 and 302 do so only for POST, as browsers do;
        // 307 and 308 repeat the method and body. Once the body is gone its Content-Type has to go
        // too, or it would describe content that is not sent.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
            request.multipart.clear();
            auto& headers = request.headers;
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [](const providers::HttpHeader& h) { return lower(h.name) == "content-type"; }),
                          headers.end());
        }
        request.url = std::move(*next_url);
    }
}

// Joins the text pieces of a server-sent event stream. Each "data: " line is parsed on its own and
// the string at `path` is appended: {"t":"He"} followed by {"t":"y"} with path "t" gives "Hey".
// Lines with invalid JSON, a missing path or a value that is not a string add nothing, so one odd
// event does not fail the step.
std::string stream_text(const std::string& body, const std::string& path) {
    std::string collected;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("data: ", 0) == 0 && line != "data: [DONE]") {
            auto doc = nlohmann::json::parse(line.substr(6), nullptr, false);
            if (!doc.is_discarded())
                if (auto v = lookup_json_path(doc, path); v && v->is_string()) collected += v->get<std::string>();
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return collected;
}

// Accepts visible ASCII, space and tab. One byte outside that range rejects the whole value, and
// the extraction then stores an empty string.
bool printable_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u <= 0x7E) || u == '\t';
    });
}

}  // namespace

// The default applies only when no timeout is configured; an explicit 0 is returned as 0.
std::uint64_t step_timeout_seconds(const CustomApiStep& step) {
    return step.timeout_secs.value_or(static_cast<std::uint64_t>(kDefaultStepTimeout.count()));
}

// Tells run_custom_api_step whether the Content-Type comes from the body and not from the step's
// header list: true for multipart with parts and for a body that is not JSON. A missing type
// counts as JSON and gives false, as does a multipart type without parts.
bool custom_api_body_kind(const CustomApiStep& step) {
    const std::string type = step.body_content_type.value_or("application/json");
    if (contains(type, "multipart/form-data")) return step.multipart_parts.has_value();
    return step.body.has_value() && !contains(type, "json");
}

// Gives, for example, "Step 2 'login' timed out after 30s (loop iteration 3)". The bracketed part
// is left out when the step does not run in a loop.
domain::ProviderError custom_api_step_timeout_error(const CustomApiStep& step, std::size_t n, std::uint64_t seconds,
                                                    std::optional<std::uint32_t> loop_iteration) {
    std::string text = step_label(n, step) + " timed out after " + std::to_string(seconds) + "s";
    if (loop_iteration) text += " (loop iteration " + std::to_string(*loop_iteration) + ")";
    return domain::ProviderError{std::move(text), std::nullopt, ActionErrorKind::ProviderError, {}};
}

// Walks a dotted path with array indexes: "items[0].text" finds the key "items", takes element 0,
// then the key "text". Empty segments are skipped, so "a..b" equals "a.b" and an empty path gives
// the whole document. A missing key, a wrong container type, an index past the end and a null
// value all come back as nullopt. A dot always separates segments, so a key that contains one
// cannot be reached.
std::optional<nlohmann::json> lookup_json_path(const nlohmann::json& document, std::string_view path) {
    const nlohmann::json* at = &document;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto dot = path.find('.', start);
        std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!segment.empty()) {
            auto bracket = segment.find('[');
            std::string_view key = segment.substr(0, bracket);
            if (!key.empty()) {
                if (!at->is_object()) return std::nullopt;
                auto it = at->find(std::string(key));
                if (it == at->end()) return std::nullopt;
                at = &*it;
            }
            // Handles several indexes in a row, as in "grid[1][2]", and a segment with no key, as
            // in "[0]". Brackets that do not hold a plain number are passed over, so "a[x]" yields
            // the same value as "a".
            while (bracket != std::string_view::npos) {
                auto close = segment.find(']', bracket);
                if (close == std::string_view::npos) break;
                std::string_view inside = segment.substr(bracket + 1, close - bracket - 1);
                if (!inside.empty() && inside[0] == '+') inside.remove_prefix(1);
                const bool number = !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
                    return c >= '0' && c <= '9';
                });
                if (number) {
                    if (!at->is_array()) return std::nullopt;
                    std::size_t index = 0;
                    for (char c : inside) {
                        // Stops before the multiplication could overflow; a wrapped index might
                        // land on an existing element and return the wrong value.
                        if (index > (std::size_t(-1) - 9) / 10) return std::nullopt;
                        index = index * 10 + static_cast<std::size_t>(c - '0');
                    }
                    if (index >= at->size()) return std::nullopt;
                    at = &(*at)[index];
                }
                bracket = segment.find('[', close);
            }
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (at->is_null()) return std::nullopt;
    return *at;
}

// Works in a fixed order: URL, credential, headers, body, exchange, extraction. This function
// assigns to `variables` only in the last stage, so an error returned earlier leaves the values
// stored by previous steps or iterations in place. http.clock must not be null.
domain::ProviderResult<StepResponse> run_custom_api_step(const CustomApiStep& step, std::size_t n,
                                                         const StepHttp& http, CustomApiContext& variables,
                                                         std::chrono::milliseconds time_limit) {
    const Deadline deadline{*http.clock, http.clock->monotonic_now() + time_limit};
    const std::string label = step_label(n, step);
    log::info("[CustomAPI] Executing step {} '{}': {} {}", n, step.name, method_display_name(step.method),
              providers::cut_chars(step.url, 80));

    auto rendered_url = render_url_template(step.url, variables, http.configured_variables);
    if (!rendered_url)
        return domain::provider_failure(label + " " + rendered_url.error(), ActionErrorKind::AuthMissing);
    // The check has to follow the rendering, because a variable may supply the host or part of the
    // path.
    auto url = guard_step_url(*rendered_url, n);
    if (!url) return tl::unexpected(url.error());

    HttpRequest request(std::move(*url), std::string(method_name(step.method)));
    request.cancel = http.cancel;
    // One byte above what a step accepts, so a reply of exactly the limit still fits and a larger
    // one is recognised after the exchange.
    request.max_body_bytes = kMaxStepResponseBytes + 1;

    // A template that renders past its size limit fails the step.
    auto render = [&](const std::string& tmpl, bool json_escape) -> domain::ProviderResult<std::string> {
        auto text = render_template(tmpl, variables, json_escape);
        if (!text) return domain::provider_failure(label + " " + text.error());
        return std::move(*text);
    };

    if (step.auth) {
        auto rendered_credential = render(step.auth->credential, false);
        if (!rendered_credential) return tl::unexpected(rendered_credential.error());
        const std::string credential = std::move(*rendered_credential);
        using Kind = CustomApiAuthType::Kind;
        switch (step.auth->auth_type.kind) {
            case Kind::Bearer: providers::add_request_header(request, "Authorization", "Bearer " + credential); break;
            case Kind::ApiKeyHeader: providers::add_request_header(request, step.auth->auth_type.name, credential); break;
            case Kind::ApiKeyQuery: {
                // Added after the URL check, so the refusal text of guard_step_url, which shows
                // the URL, cannot contain this credential.
                auto with = with_query_pair(request.url, step.auth->auth_type.name, credential);
                if (!with) return domain::provider_failure(label + " request failed: invalid query parameter");
                request.url = std::move(*with);
                break;
            }
            case Kind::Basic: {
                // Basic authentication needs "user:password". A credential without a colon is
                // taken as a user name with an empty password: "bob" becomes "bob:" and is sent as
                // "Ym9iOg==".
                std::string pair = credential.find(':') == std::string::npos ? credential + ":" : credential;
                providers::add_request_header(request, "Authorization", "Basic " + base64_encode(pair));
                break;
            }
            case Kind::None: break;
        }
    }

    const std::string content_type = step.body_content_type.value_or("application/json");
    // A body that is not JSON gets its Content-Type further down without a look at the headers
    // already present, so the step's own entry has to be left out here.
    const bool skip_content_type = custom_api_body_kind(step);
    for (const auto& h : step.headers) {
        if (!is_not_content_type_header(skip_content_type, h)) continue;
        auto key = render(h.key, false);
        if (!key) return tl::unexpected(key.error());
        auto rendered_value = render(h.value, false);
        if (!rendered_value) return tl::unexpected(rendered_value.error());
        std::string value = std::move(*rendered_value);
        // A line break ends an HTTP header, so one brought in by a variable would let the rest of
        // the value pass as a further header.
        value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }),
                    value.end());
        providers::add_request_header(request, *key, value);
    }

    if (contains(content_type, "multipart/form-data")) {
        // A multipart type without parts sends no body at all; step.body is not consulted in this
        // branch.
        for (const auto& part : step.multipart_parts.value_or(std::vector<CustomApiMultipartPart>{})) {
            providers::MultipartPart out;
            auto name = render(part.name, false);
            if (!name) return tl::unexpected(name.error());
            out.name = std::move(*name);
            auto rendered_value = render(part.value, false);
            if (!rendered_value) return tl::unexpected(rendered_value.error());
            std::string value = std::move(*rendered_value);
            // File parts carry their content as base64 in the rendered value, and a decoding error
            // fails the step before anything is sent. The file name and content type are used for
            // file parts only.
            if (part.part_type == CustomApiMultipartPartType::File) {
                auto bytes = base64_decode(value);
                if (!bytes)
                    return domain::provider_failure("Step " + std::to_string(n) + " failed to decode base64 for part '" +
                                                    out.name + "': " + bytes.error());
                out.data = std::move(*bytes);
                if (part.filename) {
                    auto file_name = render(*part.filename, false);
                    if (!file_name) return tl::unexpected(file_name.error());
                    out.file_name = std::move(*file_name);
                }
                if (part.content_type) {
                    if (!is_valid_media_type(*part.content_type))
                        return domain::provider_failure("Step " + std::to_string(n) + " invalid MIME type for part '" +
                                                        out.name + "': " + *part.content_type);
                    out.content_type = *part.content_type;
                }
            } else {
                out.data = std::move(value);
            }
            request.multipart.push_back(std::move(out));
        }
    } else if (step.body && contains(content_type, "json")) {
        // Rendered with JSON escaping, unlike the other templates, so a quote or line break in a
        // variable does not end the string literal around it.
        auto rendered_body = render(*step.body, true);
        if (!rendered_body) return tl::unexpected(rendered_body.error());
        std::string rendered = std::move(*rendered_body);
        // ordered_json keeps the keys in the order in which they were written; plain
        // nlohmann::json would sort them. The flag turns a parse error into a discarded value
        // instead of an exception.
        auto doc = nlohmann::ordered_json::parse(rendered, nullptr, false);
        const bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                          [](const providers::HttpHeader& h) { return lower(h.name) == "content-type"; });
        if (!doc.is_discarded()) {
            request.body = doc.dump();
            if (!has_type) providers::add_request_header(request, "Content-Type", "application/json");
        } else {
            // Invalid JSON does not stop the step: the rendered text goes out unchanged and the
            // server decides about it.
            log::warn("[CustomAPI] Step {} body JSON parse failed after interpolation: invalid JSON", n);
            request.body = std::move(rendered);
            providers::add_request_header(request, "Content-Type", content_type);
        }
    } else if (step.body) {
        auto rendered_body = render(*step.body, false);
        if (!rendered_body) return tl::unexpected(rendered_body.error());
        request.body = std::move(*rendered_body);
        providers::add_request_header(request, "Content-Type", content_type);
    }
    if (request.build_error) return domain::provider_failure(label + " request failed: " + *request.build_error);

    auto response = send_following_redirects(std::move(request), step, n, http, deadline);
    if (!response) return tl::unexpected(response.error());
    if (response->over_limit || response->body.size() > kMaxStepResponseBytes)
        return domain::provider_failure(label + " response exceeded maximum size (10MB)");
    StepResponse out;
    out.status = response->status;
    // Bytes that are not valid UTF-8 must be dealt with before the text reaches the JSON parser,
    // which rejects them, and the error messages.
    out.body = providers::decode_utf8_lossy(response->body);
    if (out.status < 200 || out.status > 299)
        return domain::provider_failure(label + " API Error (" + std::to_string(out.status) +
                                        "): " + providers::network_detail(out.body));

    // With a stream path set, the joined text answers every body extraction, and the path of the
    // single extraction is ignored.
    std::optional<std::string> streamed;
    if (step.stream_path) streamed = stream_text(out.body, *step.stream_path);
    std::optional<nlohmann::json> body_doc;
    bool body_parsed = false;
    for (const auto& x : step.extract) {
        std::string value;
        switch (x.source) {
            case CustomApiExtractionSource::Header: {
                auto v = response->header(x.path);
                if (v && printable_header_value(*v)) value = *v;
                break;
            }
            case CustomApiExtractionSource::StatusCode: value = std::to_string(out.status); break;
            case CustomApiExtractionSource::Body:
                if (streamed) {
                    value = *streamed;
                    break;
                }
                // The body is parsed at the first extraction that needs it. The flag is separate
                // from body_doc so that a failed parse is remembered too and not repeated for each
                // extraction.
                if (!body_parsed) {
                    body_parsed = true;
                    auto doc = nlohmann::json::parse(out.body, nullptr, false);
                    if (!doc.is_discarded()) body_doc = std::move(doc);
                }
                if (!body_doc) {
                    log::warn("[CustomAPI] Step {} response is not valid JSON, extraction '{}' yielded empty", n,
                              x.variable_name);
                } else if (auto v = lookup_json_path(*body_doc, x.path)) {
                    // Strings are stored without their quotes and other values as JSON text: "ok"
                    // gives ok, 5 gives 5, and an object gives its compact form.
                    value = v->is_string() ? v->get<std::string>() : v->dump();
                }
                break;
        }
        const std::string name = "steps." + std::to_string(n) + "." + x.variable_name;
        log::info("[CustomAPI] Extracted {}: {} chars", name, value.size());
        // Assigned even when nothing was found, so in a loop an empty result replaces the value of
        // the previous iteration. If two extractions share a name, the later one wins.
        variables[name] = std::move(value);
    }
    return out;
}

}  // namespace qvx::infrastructure::custom_api
