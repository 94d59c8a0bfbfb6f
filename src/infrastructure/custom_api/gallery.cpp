/*
 * Downloads a list of templates, or one template, over HTTP and turns the JSON into typed values.
 * Both fetches go through get_capped, which handles redirects, status codes and the size limit,
 * and takes its error keys and limit from a Keys value so that each fetch reports in its own
 * words. The manifest address is built from the source's base URL, while a template's address
 * comes from the caller and must match that base before a request is made. The JSON codecs stand
 * between the two halves because they have to be declared before the manifest is read.
 */
#include "infrastructure/custom_api/gallery.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <span>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"

#ifndef QVX_TEMPLATE_BASE_URL
#define QVX_TEMPLATE_BASE_URL "https://templates.quorvalentix.app/templates/"
#endif

namespace qvx::infrastructure::custom_api {

namespace {

using locale::translate_key;
using providers::EndpointUrl;

struct ParsedUrl {
    std::string scheme;
    std::string host;
};

// An absolute URL, or the parser's description of why it is not one.
Result<ParsedUrl> parse_absolute(std::string_view text) {
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot transfer still be parsed, so the
    // callers can judge the scheme themselves. A text without a scheme is an error, as no default
    // scheme is asked for.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h) return fail(std::string("out of memory"));
    // libcurl needs a NUL-terminated string, which a string_view does not promise.
    std::string owned(text);
    CURLUcode code = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return fail(std::string(curl_url_strerror(code)));
    auto part = [&](CURLUPart which) {
        char* p = nullptr;
        std::string out;
        if (curl_url_get(h.get(), which, &p, 0) == CURLUE_OK && p) out = p;
        curl_free(p);
        // Scheme and host do not depend on case, so lower-casing them here lets the callers
        // compare with plain string equality.
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    ParsedUrl out{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
    if (out.host.empty()) return fail(std::string("No host part in the URL"));
    return out;
}

// Translation keys for the ways a download can fail, together with the body limit in bytes that
// goes with them.
struct Keys {
    const char* fetch;
    const char* status;
    const char* read_body;
    const char* too_large;
    std::size_t limit;
};

std::string with_detail(const char* key, const std::string& detail) { return translate_key(key) + ": " + detail; }

// GET with a capped body; same-host HTTPS redirects only (at most three).
Result<std::string> get_capped(const TemplateGallerySource& source, const std::string& url, const Keys& keys,
                               bool accept_json) {
    // A base URL that cannot be parsed does not stop a direct download; it only makes every
    // redirect refused further down.
    auto base = parse_absolute(source.base_url);
    std::string current = url;
    // Each pass is one request. Hops 0, 1 and 2 may follow a redirect; at hop 3 a further 3xx
    // answer falls through to the status check and is reported as an HTTP status error.
    for (int hop = 0;; ++hop) {
        auto parsed = EndpointUrl::parse(current);
        if (!parsed) return fail(with_detail(keys.fetch, "invalid URL"));
        providers::HttpRequest request(std::move(*parsed), "GET");
        if (accept_json) providers::add_request_header(request, "Accept", "application/json");
        // One byte more than allowed, so a body of exactly the limit is still whole and a longer
        // one can be told apart: a limit of 524288 asks for up to 524289.
        request.max_body_bytes = keys.limit + 1;
        providers::HttpClientOptions options = source.client;
        // Set inside the loop, so each hop gets its own time limit and a chain of redirects can
        // take longer than a single one.
        options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTemplateRequestTimeout);
        providers::HttpClient client(options);
        auto response = client.send(request);
        if (!response) {
            // A failure while receiving gets the text about reading the body; other transport
            // errors count as a failed fetch.
            const bool reading = response.error().kind == providers::TransportErrorKind::Receive;
            return fail(with_detail(reading ? keys.read_body : keys.fetch, response.error().text));
        }
        const long status = response->status;
        if (status >= 300 && status < 400) {
            auto location = response->header("location");
            if (location && hop < 3) {
                // A copy of the current URL serves as the base, since setting a relative Location
                // on a libcurl URL handle resolves it against what the handle holds. The request's
                // own handle stays as it was.
                std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(
                    curl_url_dup(static_cast<CURLU*>(request.url.native_handle())), curl_url_cleanup);
                char* next = nullptr;
                if (h && curl_url_set(h.get(), CURLUPART_URL, location->c_str(), 0) == CURLUE_OK &&
                    curl_url_get(h.get(), CURLUPART_URL, &next, 0) == CURLUE_OK && next) {
                    std::string target(next);
                    curl_free(next);
                    // The resolved target is checked, not the raw header, so a relative Location
                    // passes on the current host while an absolute one must be HTTPS on the base
                    // host.
                    auto where = parse_absolute(target);
                    if (!where || !base || where->scheme != "https" || where->host != base->host)
                        return fail(with_detail(keys.fetch, "redirect to another host refused"));
                    current = std::move(target);
                    continue;
                }
                // Reached if the Location could not be resolved; the 3xx status is then reported
                // below. curl_free accepts null.
                curl_free(next);
            }
        }
        if (status < 200 || status > 299) return fail(translate_key(keys.status) + " " + std::to_string(status));
        if (response->over_limit || response->body.size() > keys.limit) {
            // Reading may have stopped near the limit, so the larger of the received and the
            // declared length is reported. A Content-Length that is not a number is ignored and
            // the received length stands.
            std::size_t length = response->body.size();
            if (auto declared = response->header("content-length")) {
                try {
                    length = std::max<std::size_t>(length, std::stoull(*declared));
                } catch (...) {
                }
            }
            return fail(translate_key(keys.too_large) + " (" + std::to_string(length) + " bytes, max " +
                        std::to_string(keys.limit) + ")");
        }
        return std::move(response->body);
    }
}

struct Manifest {
    std::uint32_t version = 0;
    std::vector<CustomApiTemplateEntry> templates;
};

}  // namespace

}  // namespace qvx::infrastructure::custom_api

namespace qvx::json {
namespace ca = infrastructure::custom_api;
// A specialization of Codec has to sit in a namespace that encloses the template, hence the switch
// to qvx::json in the middle of the file.
template <>
struct Codec<ca::CustomApiTemplateEntry> {
    static Result<void> read(const Reader& r, const Node& n, ca::CustomApiTemplateEntry& out) {
        using E = ca::CustomApiTemplateEntry;
        static const std::array<Field<E>, 6> fields{
            field<&E::id>("id", kRequired),        field<&E::name>("name", kRequired),
            field<&E::description>("description", kRequired), field<&E::author>("author", kRequired),
            field<&E::tags>("tags"),               field<&E::url>("url", kRequired)};
        // Read into a fresh entry and moved over only on success, so a failed read leaves the
        // caller's entry unchanged. Of the six fields only "tags" is not marked as required.
        E fresh;
        if (auto res = read_struct(r, n, "CustomApiTemplateEntry", std::span<const Field<E>>(fields), fresh); !res)
            return res;
        out = std::move(fresh);
        return ok();
    }
};
template <>
struct Codec<ca::Manifest> {
    static Result<void> read(const Reader& r, const Node& n, ca::Manifest& out) {
        using M = ca::Manifest;
        static const std::array<Field<M>, 2> fields{field<&M::version>("version", kRequired),
                                                   field<&M::templates>("templates", kRequired)};
        return read_struct(r, n, "CustomApiTemplateManifest", std::span<const Field<M>>(fields), out);
    }
};
}  // namespace qvx::json

namespace qvx::infrastructure::custom_api {

TemplateGallerySource default_template_gallery_source() { return {QVX_TEMPLATE_BASE_URL, {}}; }

Result<std::vector<CustomApiTemplateEntry>> fetch_template_gallery(const TemplateGallerySource& source) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    char* manifest = nullptr;
    // Only the path of the base URL is replaced, so scheme, host and port carry over. Any failing
    // step ends in the same error, and curl_free copes with a manifest pointer that is still null.
    if (!h || curl_url_set(h.get(), CURLUPART_URL, source.base_url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(h.get(), CURLUPART_PATH, "/templates/manifest.json", 0) != CURLUE_OK ||
        curl_url_get(h.get(), CURLUPART_URL, &manifest, 0) != CURLUE_OK || !manifest) {
        curl_free(manifest);
        return fail(translate_key("error.template.fetch_gallery") + ": invalid gallery address");
    }
    std::string manifest_url(manifest);
    curl_free(manifest);
    Keys keys{"error.template.fetch_gallery", "error.template.gallery_http_status", "error.template.read_gallery_body",
              "error.template.response_too_large", kTemplateGalleryMaxBytes};
    auto body = get_capped(source, manifest_url, keys, true);
    if (!body) return fail(std::move(body.error()));
    // The nesting depth is limited to 128, so deeply nested input fails as a parse error.
    auto doc = json::parse(*body, json::ParseOptions{.max_depth = 128});
    if (!doc) return fail(with_detail("error.template.parse_manifest", doc.error()));
    Manifest m;
    json::Reader reader(*doc);
    if (auto res = json::read_into(reader, doc->root, m); !res)
        return fail(with_detail("error.template.parse_manifest", res.error()));
    return std::move(m.templates);
}

Result<CustomApiConfig> fetch_template(const TemplateGallerySource& source, std::string_view url) {
    auto target = parse_absolute(url);
    if (!target) return fail(with_detail("error.template.url_invalid", target.error()));
    auto base = parse_absolute(source.base_url);
    if (!base) return fail(with_detail("error.template.url_invalid", base.error()));
    // Checked before the first request. Both sides must be HTTPS, so a base URL with another
    // scheme makes every template address fail here, even one that matches it.
    if (target->scheme != base->scheme || target->host != base->host || target->scheme != "https")
        return fail(translate_key("error.template.url_domain_mismatch") + " '" + base->host + "'");
    Keys keys{"error.template.fetch", "error.template.fetch_http_status", "error.template.read_body",
              "error.template.too_large", kTemplateMaxBytes};
    auto body = get_capped(source, std::string(url), keys, false);
    if (!body) return fail(std::move(body.error()));
    auto config = parse_custom_api_config_json(*body);
    if (!config) return fail(with_detail("error.template.parse", config.error()));
    // The step count must lie between 1 and kTemplateMaxSteps. A template with 12 steps is refused
    // with "(12/10)" at the end of the message.
    if (config->steps.empty()) return fail(translate_key("error.custom_api.no_steps_in_template"));
    if (config->steps.size() > kTemplateMaxSteps)
        return fail(translate_key("error.template.too_many_steps") + " (" + std::to_string(config->steps.size()) + "/" +
                    std::to_string(kTemplateMaxSteps) + ")");
    return config;
}

// ordered_json keeps the keys in the order they are set here.
nlohmann::ordered_json template_entries_to_json(const std::vector<CustomApiTemplateEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["id"] = e.id;
        j["name"] = e.name;
        j["description"] = e.description;
        j["author"] = e.author;
        j["tags"] = e.tags;
        j["url"] = e.url;
        list.push_back(std::move(j));
    }
    return list;
}

}  // namespace qvx::infrastructure::custom_api
