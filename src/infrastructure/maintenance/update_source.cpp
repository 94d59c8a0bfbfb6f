/*
 * Supplies what an update decision needs: the server to ask, its documents as typed values,
 * comparable versions and the age of the last check. The server comes from build_update_server,
 * fetch_update_document gets a body from it, and read_update_policy or read_update_manifest turns
 * that body into a value through read_members, where the first bad known field refuses the whole
 * document. parse_semver and seconds_since_recent_check do no I/O and give none for input they
 * cannot use. The state shared between calls is the server override, so it has to be set before
 * the server is first asked for.
 */
#include "infrastructure/maintenance/update_source.hpp"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "domain/timestamp.hpp"
#include "infrastructure/providers/http_client.hpp"

#ifndef QVX_UPDATE_HOST
// The guards let a definition from the build win and keep the file compiling without one.
#define QVX_UPDATE_HOST ""
#endif
#ifndef QVX_UPDATE_PUBLIC_KEY
#define QVX_UPDATE_PUBLIC_KEY ""
#endif

namespace qvx::infrastructure::maintenance {

namespace {

constexpr auto kDocumentTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxDocumentBytes = 1 << 20;

// Visits the members of an object, refusing a key given twice among `known`; members
// with other keys are skipped.
template <typename Visit>
Result<void> read_members(const json::Reader& r, const json::Node& n, std::string_view name,
                          const std::set<std::string_view>& known, Visit visit) {
    if (!n.is_object()) return r.invalid_type(n, fmt::format("struct {}", name));
    std::set<std::string> seen;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const std::string& key = n.key(i);
        // Skipped before the duplicate check, so an unknown key may even repeat; a document can
        // gain new fields without being refused by this reader.
        if (!known.contains(key)) continue;
        if (!seen.insert(key).second) return r.duplicate_field(key, n.key_node(i));
        // The first failure ends the walk. Members visited earlier have already been written to
        // the caller's object, which is why the readers return the error and drop that object.
        if (auto res = visit(key, n.value(i)); !res) return res;
    }
    return ok();
}

Result<void> read_text(const json::Reader& r, const json::Node& n, std::string& out) {
    auto text = json::read_string(r, n);
    if (!text) return fail(std::move(text.error()));
    out = std::move(*text);
    return ok();
}

// A null ends up like a missing member, as none; anything else has to pass read_text.
Result<void> read_optional_text(const json::Reader& r, const json::Node& n, std::optional<std::string>& out) {
    if (n.is_null()) {
        out.reset();
        return ok();
    }
    std::string text;
    if (auto res = read_text(r, n, text); !res) return res;
    out = std::move(text);
    return ok();
}

Result<UpdatePlatformEntry> read_platform_entry(const json::Reader& r, const json::Node& n) {
    UpdatePlatformEntry entry;
    // Tracks presence apart from content: an empty url text counts as given, only an absent key is
    // reported as missing.
    bool has_url = false;
    auto read = read_members(r, n, "UpdatePlatformEntry", {"url", "signature"},
                             [&](const std::string& key, const json::Node& value) -> Result<void> {
                                 if (key == "url") {
                                     has_url = true;
                                     return read_text(r, value, entry.url);
                                 }
                                 // Reached for "signature" alone, because read_members passes on
                                 // just the listed keys. A key added to that list needs its own
                                 // branch above, or it would land here.
                                 return read_optional_text(r, value, entry.signature);
                             });
    if (!read) return fail(read.error());
    if (!has_url) return r.missing_field("url", n);
    return entry;
}

}  // namespace

namespace {

// A function-local static, created on first use, so it does not depend on the order in which other
// globals are initialised. No lock guards it, so set the override before other threads read it.
std::optional<UpdateServer>& update_server_override() {
    static std::optional<UpdateServer> server;
    return server;
}

}  // namespace

UpdateServer build_update_server() {
    // Returns a copy: a caller keeps the server it got even if the override is replaced later.
    if (const auto& replaced = update_server_override()) return *replaced;
    return UpdateServer{QVX_UPDATE_HOST, QVX_UPDATE_PUBLIC_KEY, std::nullopt};
}

void set_update_server_override(UpdateServer server) { update_server_override() = std::move(server); }

Result<UpdatePolicy> read_update_policy(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    json::Reader r(*doc);
    UpdatePolicy policy;
    auto read = read_members(r, doc->root, "UpdatePolicy", {"allow_unsigned", "pubkey_override"},
                             [&](const std::string& key, const json::Node& value) -> Result<void> {
                                 if (key == "allow_unsigned") {
                                     auto flag = json::read_bool(r, value);
                                     if (!flag) return fail(flag.error());
                                     policy.allow_unsigned = *flag;
                                     return ok();
                                 }
                                 return read_optional_text(r, value, policy.pubkey_override);
                             });
    if (!read) return fail(read.error());
    return policy;
}

Result<UpdateManifest> read_update_manifest(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    json::Reader r(*doc);
    UpdateManifest manifest;
    bool has_version = false;
    auto read = read_members(
        r, doc->root, "UpdateManifest", {"version", "notes", "pub_date", "platforms"},
        [&](const std::string& key, const json::Node& value) -> Result<void> {
            if (key == "version") {
                has_version = true;
                return read_text(r, value, manifest.version);
            }
            if (key == "notes") return read_text(r, value, manifest.notes);
            if (key == "pub_date") return read_text(r, value, manifest.pub_date);
            // The one listed key left is "platforms". Its own keys are free names, so they do not
            // go through read_members.
            if (!value.is_object()) return r.invalid_type(value, "a map");
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto entry = read_platform_entry(r, value.value(i));
                // A malformed entry refuses the manifest even when it belongs to a platform other
                // than the one running.
                if (!entry) return fail(entry.error());
                manifest.platforms[value.key(i)] = std::move(*entry);  // a repeated key: the later one
            }
            return ok();
        });
    if (!read) return fail(read.error());
    // Only the version is mandatory; without notes, pub_date or platforms those fields stay empty.
    if (!has_version) return r.missing_field("version", doc->root);
    return manifest;
}

// Cuts the text at each dot and converts piece by piece. "1.0.5" gives {1, 0, 5}; "1.2" ends with
// two parts, "1.2.3-rc" has a non-digit and "1..2" an empty piece, so all three give none. The
// array compares numerically from the left, which puts 1.10.0 above 1.9.0.
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version{};
    std::size_t part = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part >= 3) return std::nullopt;
        // One sign is dropped because from_chars accepts no "+"; a second one fails the digit
        // check below.
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        if (piece.empty()) return std::nullopt;
        for (char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), version[part]);
        // With only digits left, the error that remains is overflow, as for 18446744073709551616,
        // one more than 64 bits hold.
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        ++part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (part != 3) return std::nullopt;
    return version;
}

std::string format_semver(const SemVer& v) { return fmt::format("({}, {}, {})", v[0], v[1], v[2]); }

std::optional<std::int64_t> seconds_since_recent_check(const std::optional<std::string>& last_check,
                                                       std::chrono::system_clock::time_point now) {
    if (!last_check) return std::nullopt;
    auto when = domain::parse_rfc3339(*last_check);
    if (!when) return std::nullopt;
    const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    // Far back: long due (and the difference in nanoseconds could overflow).
    if (*when < now_ns - std::chrono::hours(24 * 365 * 100)) return std::nullopt;
    // Truncates toward zero, so a check less than one second in the future counts as 0 seconds ago
    // and still skips this one.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_ns - *when).count();
    // A check "in the future" (a clock set back, an edited file) would otherwise
    // silence the check for as long as the clock takes to catch up.
    if (elapsed < 0 || elapsed >= kUpdateCheckIntervalDays * kSecondsPerDay) return std::nullopt;
    return elapsed;
}

Result<std::string> fetch_update_document(const UpdateServer& server, std::string_view path) {
    namespace http = providers;
    http::HttpClientOptions options;
    options.total_timeout = kDocumentTimeout;
    options.trusted_ca_pem = server.trusted_ca_pem;
    auto client = http::build_provider_http_client(std::move(options));
    if (!client) return fail(client.error().message);
    auto target = http::EndpointUrl::parse(server.origin() + std::string(path));
    if (!target || target->scheme() != "https") return fail("invalid update server address");
    http::HttpRequest request(std::move(*target), "GET");
    request.max_body_bytes = kMaxDocumentBytes;
    auto response = client->send(request);
    if (!response) return fail(response.error().describe());
    return std::move(response->body);
}

}  // namespace qvx::infrastructure::maintenance
