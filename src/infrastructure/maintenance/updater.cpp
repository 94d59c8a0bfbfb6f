/*
 * Takes an update from its download URL to an installed package, one function per step. The order
 * matters: check_update_download_url with the domains from trusted_update_domains, then
 * download_update, then verify_update_signature over the downloaded bytes, and only then
 * write_update_package and launch_installer with the arguments from update_install_command. No
 * function calls the step before it or remembers that it ran, so keeping this order is the
 * caller's task. Each step reports failure in its return value, and the steps share no state.
 */
#include "infrastructure/maintenance/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "core/files.hpp"
#include "infrastructure/providers/http_client.hpp"

// POSIX leaves the declaration of this variable to the program; launch_installer hands it on so
// that the child gets the same environment.
extern char** environ;

namespace qvx::infrastructure::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadTimeout = std::chrono::minutes(10);
constexpr std::size_t kMaxPackageBytes = 512u << 20;

// Line breaks and spaces are dropped first, so wrapped text decodes too. Empty text, a length that
// is no multiple of 4 or a foreign character gives none.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ') clean += c;
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (length < 0) return std::nullopt;
    std::size_t padding = 0;
    if (clean.ends_with("==")) padding = 2;
    else if (clean.ends_with("=")) padding = 1;
    // EVP_DecodeBlock counts the padding as decoded zero bytes. A 32-byte key is 44 characters
    // ending in "=": 44 / 4 * 3 = 33, less 1 is 32. A 64-byte signature is 88 characters ending in
    // "==": 66 less 2 is 64. Without this cut the size checks in verify_update_signature would
    // refuse both.
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

struct UrlParts {
    std::optional<std::string> error;  // the parser's message
    std::string scheme, host;
    bool userinfo = false;
};

UrlParts parse_url(std::string_view url) {
    UrlParts parts;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    std::string text(url);
    // The flag lets a scheme unknown to libcurl parse, so that such a URL is later refused as not
    // https instead of as invalid.
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        parts.error = curl_url_strerror(code);
        return parts;
    }
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        // The text belongs to libcurl's allocator and is released with curl_free once copied.
        curl_free(value);
        return out;
    };
    parts.scheme = get(CURLUPART_SCHEME).value_or("");
    parts.host = get(CURLUPART_HOST).value_or("");
    parts.userinfo = get(CURLUPART_USER).has_value() || get(CURLUPART_PASSWORD).has_value();
    // Host names ignore case but is_trusted_update_host compares bytes, so both sides are lowered:
    // here and in trusted_update_domains.
    for (auto& c : parts.host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto& c : parts.scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return parts;
}

}  // namespace

bool is_trusted_update_host(std::string_view host, const std::vector<std::string>& trusted) {
    for (const auto& entry : trusted) {
        // An empty entry would otherwise match every host that ends with a dot.
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The dot keeps a longer name from passing as a subdomain: for the entry "example.org",
        // "dl.example.org" has "." at index 14 - 11 - 1 = 2 and passes, while "badexample.org" has
        // "d" there and does not. The size test demands at least one character before the dot.
        if (host.size() > entry.size() + 1 && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::vector<std::string> trusted_update_domains(const UpdateServer& server) {
    // With no host the list is empty, and check_update_download_url then refuses every URL.
    if (server.host.empty()) return {};
    std::string host = server.host;
    if (host.front() != '[') host = host.substr(0, host.find(':'));
    for (auto& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return {host};
}

std::optional<UrlRefusal> check_update_download_url(std::string_view url, const std::vector<std::string>& trusted) {
    auto parts = parse_url(url);
    if (parts.error) return UrlRefusal{"error.update_url_invalid", "{error}", *parts.error};
    if (parts.scheme != "https") return UrlRefusal{"error.update_url_not_https", "", ""};
    if (parts.userinfo) return UrlRefusal{"error.update_url_invalid", "{error}", "userinfo not allowed"};
    if (parts.host.empty()) return UrlRefusal{"error.update_url_invalid", "{error}", "empty host"};
    if (!is_trusted_update_host(parts.host, trusted))
        return UrlRefusal{"error.update_url_untrusted_host", "{host}", parts.host};
    return std::nullopt;
}

bool verify_update_signature(std::string_view data, std::string_view signature_base64,
                             std::string_view public_key_base64) {
    auto signature = decode_base64(signature_base64);
    auto key_bytes = decode_base64(public_key_base64);
    // Sizes are checked before OpenSSL sees the bytes; undecodable text ends here as well.
    if (!signature || signature->size() != 64 || !key_bytes || key_bytes->size() != 32) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes->data()),
                                    key_bytes->size()),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument has to be null: Ed25519 hashes internally and works only in the one-shot
    // call below, on the whole data at once.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so a plain truth
    // test would accept an error.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Takes the URL as given; scheme and host are judged beforehand by check_update_download_url.
tl::expected<std::string, DownloadFailure> download_update(const UpdateServer& server, const std::string& url) {
    namespace http = providers;
    http::HttpClientOptions options;
    options.total_timeout = kDownloadTimeout;
    options.trusted_ca_pem = server.trusted_ca_pem;
    auto client = http::build_provider_http_client(std::move(options));
    if (!client) return tl::unexpected(DownloadFailure{DownloadFailure::Kind::Request, client.error().message});
    auto target = http::EndpointUrl::parse(url);
    if (!target) return tl::unexpected(DownloadFailure{DownloadFailure::Kind::Request, "invalid URL"});
    http::HttpRequest request(std::move(*target), "GET");
    request.max_body_bytes = kMaxPackageBytes;
    auto response = client->send(request);
    if (!response) return tl::unexpected(DownloadFailure{DownloadFailure::Kind::Request, response.error().describe()});
    // Judged before the size, so an oversized error page is reported by its status number.
    if (response->status < 200 || response->status > 299)
        return tl::unexpected(DownloadFailure{DownloadFailure::Kind::Status, std::to_string(response->status)});
    // A body that hit the limit is incomplete and must not be passed on as a package.
    if (response->over_limit)
        return tl::unexpected(DownloadFailure{DownloadFailure::Kind::Read, "the download is larger than allowed"});
    return std::move(response->body);
}

Result<fs::path> write_update_package(const std::string& bytes) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    // mkdtemp replaces the six X characters in place, so afterwards this string holds the real
    // folder name.
    std::string pattern = (temp / "quorvalentix-update-XXXXXX").string();
    // mkdtemp creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));
    fs::path package = fs::path(pattern) / kUpdatePackageName;
    int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    std::size_t written = 0;
    // write may take fewer bytes than asked, or be interrupted by a signal before taking any; the
    // loop goes on from the count reached.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(os_error_text(errno));
    return package;
}

std::vector<std::string> update_install_command(const fs::path& package) {
    // apt-get treats an argument containing a slash as a package file and a bare word as a package
    // name, so the path has to stay whole. With -y it does not stop to ask, since nobody may be
    // there to answer.
    return {"pkexec", "apt-get", "install", "-y", package.string()};
}

// Blocks until the command has ended, the time spent in the authorisation dialog included.
LaunchResult launch_installer(const std::vector<std::string>& argv) {
    if (argv.empty()) return {LaunchOutcome::Failed, "no command"};
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the call; the cast only meets the C signature.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (spawned != 0) return {LaunchOutcome::Failed, argv[0] + ": " + os_error_text(spawned)};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {LaunchOutcome::Failed, os_error_text(errno)};
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == 0) return {LaunchOutcome::Installed, ""};
        if (code == 126 || code == 127) return {LaunchOutcome::Declined, ""};
        // Any other code is kept in the text: 100 gives "exit status 100".
        return {LaunchOutcome::Failed, "exit status " + std::to_string(code)};
    }
    // Without WUNTRACED, waitpid reports only ended children, so one that did not exit was killed
    // by a signal.
    return {LaunchOutcome::Failed, "ended by signal " + std::to_string(WTERMSIG(status))};
}

}  // namespace qvx::infrastructure::maintenance
