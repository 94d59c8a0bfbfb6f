#pragma once
// The qvx:// scheme: serves the embedded front end at qvx://localhost/ with
// the content security policy on every page.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/assets.hpp"

namespace qvx::platform::linux_gtk {

// Sent with every response of the asset scheme. No inline or remote script,
// no remote fetch; "ipc:" is the bridge's own channel.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: qvx://localhost; connect-src 'self' ipc:; font-src 'self'; "
    "media-src 'self' data: blob: qvx://localhost; object-src 'none'; base-uri 'self'; form-action 'self'";

// What a request for a qvx:// URL is answered with.
struct AssetResponse {
    int status = 200;             // 200, or 404 for an unknown host or path
    std::string mime;             // the asset's type, "text/plain" for errors
    std::string_view body;        // points into the process-lifetime cache
};

// Resolves a qvx:// URL against the table: the host must be "localhost".
// Decompressed bytes are cached for the life of the process.
AssetResponse resolve_asset_request(const AssetTable& table, std::string_view uri);

// Registers the scheme on the context (once per context) and marks it secure
// and CORS-enabled, so module scripts with `crossorigin` load from it.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& table);

// The page URL of a window: "qvx://localhost/" + page.
std::string page_url(std::string_view page);

}  // namespace qvx::platform::linux_gtk
