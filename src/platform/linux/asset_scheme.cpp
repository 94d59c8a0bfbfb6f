/*
 * Answers the web view's page and asset requests from data embedded in the program.
 * register_asset_scheme ties an asset table to a WebKit context; WebKit then calls handle_request,
 * which has resolve_asset_request parse the address, look up the table and fetch decompressed
 * bytes through one process-wide cache. The body travels from cache to input stream as a view,
 * which is why cache entries have to stay put. A failed lookup still gets a full response, with
 * status 404 and the same headers.
 */
#include "platform/linux/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <mutex>
#include <unordered_map>

#include "core/log.hpp"
#include "core/start_timing.hpp"
#include "platform/window_system.hpp"

namespace qvx::platform::linux_gtk {

namespace {

constexpr std::string_view kNotFoundBody = "not found";

// Decompressed assets, kept for the life of the process: responses hand
// WebKit static views of these bytes.
class AssetCache {
public:
    // Decompression runs under the lock, so two threads asking for one asset decode it once. The
    // key is the asset's address, so table entries must not move. A failure is logged and not
    // stored, so the next request tries again.
    const std::string* get(const EmbeddedAsset& asset) {
        std::lock_guard lock(mutex_);
        auto it = bytes_.find(&asset);
        if (it != bytes_.end()) return &it->second;
        auto decoded = decompress_asset(asset);
        if (!decoded) {
            log::error("[assets] {}", decoded.error());
            return nullptr;
        }
        return &bytes_.emplace(&asset, std::move(*decoded)).first->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const EmbeddedAsset*, std::string> bytes_;  // node-based: stable addresses
};

AssetCache& cache() {
    static auto* instance = new AssetCache();  // outlives every web view
    return *instance;
}

AssetResponse not_found() { return AssetResponse{404, "text/plain", kNotFoundBody}; }

// Adds UTF-8 to textual types that state no charset: "text/html" becomes "text/html;
// charset=utf-8", while "image/png" passes unchanged.
std::string content_type(const std::string& mime) {
    bool textual = mime.rfind("text/", 0) == 0 || mime == "application/javascript" ||
                   mime == "application/json" || mime == "image/svg+xml";
    if (textual && mime.find("charset") == std::string::npos) return mime + "; charset=utf-8";
    return mime;
}

// Refers to the caller's table without copying it, so the table must outlive the context it is
// registered on.
struct SchemeData {
    const AssetTable* table;
};

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<const SchemeData*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse answer = resolve_asset_request(*scheme->table, uri ? uri : "");
    start_timing::mark_start_phase(std::string("asset served: ") + (uri ? uri : ""));
    if (answer.status != 200) log::warn("[assets] no asset for {}", uri ? uri : "(none)");

    // The bytes are not copied, so the body must stay valid until WebKit has read the stream;
    // cached assets and the not-found text both last for the whole process.
    GBytes* bytes = g_bytes_new_static(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, answer.status, answer.status == 200 ? "OK" : "Not Found");
    std::string type = content_type(answer.mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers

    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

AssetResponse resolve_asset_request(const AssetTable& table, std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return not_found();
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    bool ours = scheme && g_ascii_strcasecmp(scheme, kAssetScheme) == 0 && host &&
                g_ascii_strcasecmp(host, kAssetHost) == 0 && g_uri_get_port(parsed) == -1;
    // Copied before the unref, because the GUri owns the string.
    std::string path = g_uri_get_path(parsed);  // percent-decoded, as the table holds it
    g_uri_unref(parsed);
    if (!ours) return not_found();

    const EmbeddedAsset* asset = find_asset(table, path);
    if (!asset) return not_found();
    const std::string* bytes = cache().get(*asset);
    if (!bytes) return not_found();
    return AssetResponse{200, asset->mime ? asset->mime : "application/octet-stream", *bytes};
}

void register_asset_scheme(WebKitWebContext* context, const AssetTable& table) {
    static std::mutex mutex;
    static std::vector<WebKitWebContext*> registered;
    std::lock_guard lock(mutex);
    // A repeated call for a context returns early, so the table given first stays in use.
    for (auto* c : registered) {
        if (c == context) return;
    }
    registered.push_back(context);

    webkit_web_context_register_uri_scheme(context, kAssetScheme, handle_request, new SchemeData{&table},
                                           [](gpointer d) { delete static_cast<SchemeData*>(d); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

std::string page_url(std::string_view page) {
    // Leading slashes are dropped, so "/a.html" and "a.html" give the same URL with a single slash
    // after the host.
    std::string url = std::string(kAssetScheme) + "://" + kAssetHost + "/";
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    url += page;
    return url;
}

}  // namespace qvx::platform::linux_gtk
