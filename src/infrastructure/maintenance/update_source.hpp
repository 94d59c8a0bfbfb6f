#pragma once
// The maker's update server: its two documents (update policy and manifest), the
// version comparison, and the decision whether an update is offered.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace qvx::infrastructure::maintenance {

inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";
inline constexpr std::string_view kUpdatePolicyPath = "/updates/update-policy.json";
inline constexpr std::string_view kUpdateManifestPath = "/updates/latest.json";
inline constexpr std::int64_t kUpdateCheckIntervalDays = 14;
inline constexpr std::int64_t kSecondsPerDay = 86400;

// Where updates come from. The build's values come from the build settings
// QVX_UPDATE_HOST (empty: no update request is ever sent) and QVX_UPDATE_PUBLIC_KEY
// (the base64 of the raw 32-byte Ed25519 key; empty: nothing installs).
struct UpdateServer {
    std::string host;  // host, or host:port
    std::string public_key_base64;
    // Trust anchor in PEM form that replaces the system store. Tests only.
    std::optional<std::string> trusted_ca_pem;
    std::string origin() const { return "https://" + host; }
};
UpdateServer build_update_server();
// Replaces the build's values for the rest of the process (the program under automation,
// pointed at a test's server on loopback). Set before the first update command runs.
void set_update_server_override(UpdateServer server);

struct UpdatePolicy {
    bool allow_unsigned = false;
    std::optional<std::string> pubkey_override;  // read, never used
};

struct UpdatePlatformEntry {
    std::string url;
    std::optional<std::string> signature;
};

struct UpdateManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::map<std::string, UpdatePlatformEntry> platforms;
};

// Unknown keys are ignored; a key given twice refuses the document (a platform key
// given twice in "platforms" keeps the later entry).
Result<UpdatePolicy> read_update_policy(std::string_view text);
Result<UpdateManifest> read_update_manifest(std::string_view text);

using SemVer = std::array<std::uint64_t, 3>;
// Exactly three dot-separated unsigned decimal numbers, each with an optional "+".
std::optional<SemVer> parse_semver(std::string_view text);
std::string format_semver(const SemVer& version);  // "(1, 0, 5)"

// Whether the last check is recent enough to skip this one: elapsed whole seconds
// from `last_check` to `now` between 0 and 1209599. A missing or unreadable time, or
// one in the future, is no reason to skip.
std::optional<std::int64_t> seconds_since_recent_check(const std::optional<std::string>& last_check,
                                                       std::chrono::system_clock::time_point now);

// GETs one document of the server; the body whatever the status, or the transport error.
Result<std::string> fetch_update_document(const UpdateServer& server, std::string_view path);

}  // namespace qvx::infrastructure::maintenance
