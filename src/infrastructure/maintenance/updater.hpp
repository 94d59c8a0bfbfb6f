#pragma once
// Installing an update: the download URL's checks, the download, the Ed25519
// signature check against the key built into the program, the installer file in a
// private folder, and the package installation started through pkexec.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "infrastructure/maintenance/update_source.hpp"

namespace qvx::infrastructure::maintenance {

inline constexpr const char* kUpdatePackageName = "Quorvalentix_update.deb";

// True when the host equals an entry or ends with "." and the entry (bytes compared).
bool is_trusted_update_host(std::string_view host, const std::vector<std::string>& trusted);
// The one trusted domain: the update server's host without its port.
std::vector<std::string> trusted_update_domains(const UpdateServer& server);

// Why a download URL is refused: a locale key and the text for its placeholder.
struct UrlRefusal {
    std::string key;          // error.update_url_invalid / _not_https / _untrusted_host
    std::string placeholder;  // "{error}" or "{host}"
    std::string value;
};
std::optional<UrlRefusal> check_update_download_url(std::string_view url, const std::vector<std::string>& trusted);

// Verifies an Ed25519 signature (base64, 64 bytes) of `data` against the public key
// (base64 of the raw 32 bytes). Any malformed input is a failed check.
bool verify_update_signature(std::string_view data, std::string_view signature_base64,
                             std::string_view public_key_base64);

struct DownloadFailure {
    enum class Kind { Request, Status, Read } kind = Kind::Request;
    std::string detail;  // the request's error, or the status number
};
tl::expected<std::string, DownloadFailure> download_update(const UpdateServer& server, const std::string& url);

// A new folder only the user can enter (0700) under the temporary folder, holding
// the package written with O_CREAT|O_EXCL|O_NOFOLLOW (0600). The package's path, or
// the file system's error text.
Result<std::filesystem::path> write_update_package(const std::string& bytes);

// How the installation ended.
enum class LaunchOutcome { Installed, Declined, Failed };
struct LaunchResult {
    LaunchOutcome outcome = LaunchOutcome::Failed;
    std::string detail;  // Failed: what went wrong
};
// The argument vector of the installation: pkexec apt-get install -y <package>.
std::vector<std::string> update_install_command(const std::filesystem::path& package);
// Starts the command by its argument vector (found on PATH, never through a shell)
// and waits for it. pkexec's 126 (the authorisation dialog was dismissed) and 127
// (not authorised) are a declined authorisation.
LaunchResult launch_installer(const std::vector<std::string>& argv);

}  // namespace qvx::infrastructure::maintenance
