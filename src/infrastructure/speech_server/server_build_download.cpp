/*
 * Downloads a server build as a ZIP held in memory, unpacks it into a staging folder and swaps
 * that folder in for the installed one. The steps run in order: prepare_server_download() makes a
 * job, download_server_build() fetches and checks the bytes, unpack_server_archive() extracts the
 * wanted files, and install_server_build() stops the server process and renames the folders. A
 * failed size or digest check travels inside the build as size_check_message, which the unpack
 * step turns into an error. Which builds exist is decided by the catalogue function passed in.
 */
#include "infrastructure/speech_server/server_build_download.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/speech_server/speech_server_http.hpp"
#include "infrastructure/speech_server/whisper_manager.hpp"

namespace qvx::infrastructure::speech_server {

namespace fs = std::filesystem;

namespace {

template <typename... Args>
void build_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!log::would_log(level, kWhisperLogTarget)) return;
    log::write(level, kWhisperLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

// Never reserve more than this up front, whatever a catalogue entry says.
constexpr std::uint64_t kMaxReserve = 512ull * 1024 * 1024;

// The text belongs to the error object, so it is copied into a string before the caller runs
// zip_error_fini().
std::string zip_error_text(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? text : "unknown error";
}

// "bin/a.dll" gives "a.dll", and a folder entry such as "bin/" gives an empty string. Only forward
// slashes split the name; the unpack filter deals with backslashes.
std::string last_component(const std::string& name) {
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length is compared first, since the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Closes the archive on every return path. zip_discard() drops it without writing anything back,
// and frees the source the archive has taken over.
struct ZipArchive {
    zip_t* archive = nullptr;
    ~ZipArchive() {
        if (archive) zip_discard(archive);
    }
};

}  // namespace

// Has no build for any variant: with this catalogue prepare_server_download() fails with its
// "variant_unavailable" text and cpu_fallback_variant() finds nothing.
std::optional<ServerBuildDownload> release_download_url(WhisperServerVariant) { return std::nullopt; }

// The list order is the preference: OpenBlas wins when the catalogue has both, and Cpu is asked
// for only after it.
std::optional<WhisperServerVariant> cpu_fallback_variant(const ServerBuildCatalog& catalog) {
    for (auto variant : {WhisperServerVariant::OpenBlas, WhisperServerVariant::Cpu})
        if (catalog(variant)) return variant;
    return std::nullopt;
}

// The shared atomic counter keeps two calls in one process from getting the same name, and the
// existence test skips names left by earlier runs. "server" with ".new" becomes "server.new-1" on
// the first call. Nothing is created here, so the name is not reserved on disk.
fs::path unique_sibling_path(const fs::path& path, std::string_view suffix) {
    static std::atomic<std::uint64_t> counter{1};
    const std::string name = path.filename().string();
    while (true) {
        fs::path candidate = path.parent_path() / (name + std::string(suffix) + "-" + std::to_string(counter++));
        std::error_code ec;
        // symlink_status() does not follow links, so a dangling link also counts as a taken name.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

// Writes two lower-case digits per byte, the high half first, so 0x0f becomes "0f". The comparison
// with the catalogue's digest is exact, so the case matters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

Result<std::variant<ServerDownloadJob, NothingToDownload>> prepare_server_download(const WhisperManager& manager,
                                                                                   WhisperServerVariant variant,
                                                                                   const ServerBuildCatalog& catalog) {
    auto download = catalog(variant);
    // Availability is tested before presence, so a variant missing from the catalogue fails even
    // when it is the one installed.
    if (!download) return fail(locale::translate_key("whisper.error.variant_unavailable"));
    // Both conditions are needed: a binary of another variant does not count as present and leads
    // to a download that replaces it.
    if (server_binary_present(manager.data_dir()) && manager.server_variant == variant) {
        build_log(log::Level::Info, "Whisper server binary ({}) already present", whisper_server_variant_name(variant));
        return std::variant<ServerDownloadJob, NothingToDownload>(NothingToDownload{});
    }
    return std::variant<ServerDownloadJob, NothingToDownload>(
        ServerDownloadJob{*download, manager.data_dir() / kWhisperServerFolder, variant, manager.install_progress()});
}

// There are two kinds of failure. A cancel, an HTTP error or a broken transfer fails the Result,
// while a wrong size or digest returns a build with size_check_message set. A caller must
// therefore not take success here to mean a usable archive.
Result<DownloadedServerBuild> download_server_build(const ServerDownloadJob& job) {
    build_log(log::Level::Info, "Downloading whisper server binary ({}) from {}", whisper_server_variant_name(job.variant),
              job.download.url);
    DownloadedServerBuild build{{}, job.server_dir, job.variant, std::nullopt};
    // Reserving avoids repeated copying while the archive grows; a build above the cap still fits,
    // as append() enlarges the string.
    build.archive.reserve(static_cast<std::size_t>(std::min(job.download.size, kMaxReserve)));
    bool longer = false;
    DownloadCallbacks callbacks;
    callbacks.on_head = [](const DownloadHead& head) -> std::optional<std::string> {
        if (head.status < 200 || head.status > 299)
            return "Server binary download failed with HTTP " + http_status_text(head.status);
        return std::nullopt;
    };
    callbacks.on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
        if (job.progress && job.progress->cancel_requested()) {
            build_log(log::Level::Info, "Whisper server download cancelled");
            return std::string("Download cancelled");
        }
        // More than the exact size can never be the build: stop reading at once.
        if (build.archive.size() + chunk.size() > job.download.size) {
            // With 90 of 100 bytes held, a chunk of 20 adds only its first 10. The returned
            // "longer" just ends the transfer; the flag is what the code below goes by, so that
            // word never reaches the user.
            build.archive.append(chunk.substr(0, job.download.size - build.archive.size()));
            longer = true;
            return std::string("longer");
        }
        build.archive.append(chunk);
        if (job.progress) job.progress->report_server(build.archive.size());
        return std::nullopt;
    };
    if (job.progress) {
        callbacks.should_stop = [&]() -> std::optional<std::string> {
            if (!job.progress->cancel_requested()) return std::nullopt;
            build_log(log::Level::Info, "Whisper server download cancelled");
            return std::string("Download cancelled");
        };
    }
    auto fetched = http_download(job.download.url, 0, callbacks);
    // An overlong body also makes the fetch fail, so it is left out here and reported as a size
    // mismatch further down.
    if (!fetched && !longer) {
        const std::string& e = fetched.error();
        // These two messages come from the callbacks and are complete already; any other error
        // gets a prefix that says what failed.
        if (e == "Download cancelled" || e.rfind("Server binary download failed with HTTP", 0) == 0) return fail(e);
        return fail("Failed to download server binary: " + e);
    }
    if (longer) {
        build_log(log::Level::Warn, "Server ZIP size mismatch: got more than {}, expected {}", job.download.size,
                  job.download.size);
        build.size_check_message = fmt::format("Server binary integrity check failed: size above {} != expected {}",
                                               job.download.size, job.download.size);
        return build;
    }
    // An overlong body has already returned, so this catches one that ended too soon.
    if (build.archive.size() != job.download.size) {
        build_log(log::Level::Warn, "Server ZIP size mismatch: got {}, expected {}", build.archive.size(), job.download.size);
        build.size_check_message = fmt::format("Server binary integrity check failed: size {} != expected {}",
                                               build.archive.size(), job.download.size);
        return build;
    }
    // The digest is computed only for an archive of exactly the expected length.
    const std::string digest = sha256_hex(build.archive);
    if (digest != job.download.sha256) {
        build_log(log::Level::Warn, "Server ZIP digest mismatch: got {}, expected {}", digest, job.download.sha256);
        build.size_check_message =
            fmt::format("Server binary integrity check failed: SHA-256 {} != expected {}", digest, job.download.sha256);
        return build;
    }
    build_log(log::Level::Info, "Server ZIP size verified: {} bytes", build.archive.size());
    return build;
}

Result<UnpackedServerBuild> unpack_server_archive(const DownloadedServerBuild& build) {
    // A build that failed its size or digest check stops here, before libzip parses a byte of it.
    if (build.size_check_message) return fail(*build.size_check_message);
    zip_error_t error;
    zip_error_init(&error);
    // The zero tells libzip not to free the buffer. It reads straight from build.archive, which
    // must stay unchanged until the archive is closed.
    zip_source_t* source = zip_source_buffer_create(build.archive.data(), build.archive.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail("Failed to open server zip archive: " + text);
    }
    ZipArchive zip;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive that contradicts
    // itself fails to open.
    zip.archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip.archive) {
        // The source passes to the archive only when opening succeeds; after a failure it still
        // has to be freed here.
        zip_source_free(source);
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail("Failed to open server zip archive: " + text);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(zip.archive, 0);
    bool found = false;
    // The search runs before any folder is made, so an archive without the server binary leaves
    // nothing on disk.
    for (zip_int64_t i = 0; i < count && !found; ++i) {
        const char* name = zip_get_name(zip.archive, static_cast<zip_uint64_t>(i), 0);
        found = name && last_component(name) == kWhisperServerExe;
    }
    if (!found) return fail(fmt::format("Server binary '{}' not found in zip archive", kWhisperServerExe));

    // Staging sits beside the server folder, so that installing is a rename within one parent
    // folder and not a copy.
    const fs::path staging = unique_sibling_path(build.server_dir, ".new");
    remove_path_logged(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail("Failed to create server directory: " + ec.message());
    // From here on, errors go through this helper, so that no half-filled staging folder stays
    // behind.
    auto failed = [&](std::string message) -> Result<UnpackedServerBuild> {
        remove_path_logged(staging);
        return fail(std::move(message));
    };
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_file_t* entry = zip_fopen_index(zip.archive, static_cast<zip_uint64_t>(i), 0);
        if (!entry) return failed("Failed to read zip entry: " + std::string(zip_strerror(zip.archive)));
        const std::string name = zip_get_name(zip.archive, static_cast<zip_uint64_t>(i), 0);
        const std::string component = last_component(name);
        // Keeps only the server binary and names ending in ".dll", and drops their folders:
        // "build/bin/a.dll" and "../a.dll" both land as "a.dll" directly in staging. Names with a
        // backslash or colon are skipped, and so is "A.DLL", because the suffix test is
        // case-sensitive. When two entries share a last component, the later one overwrites the
        // earlier.
        const bool keep = !ends_with(name, "/") && !ends_with(name, "\\") && component.find('\\') == std::string::npos &&
                          component.find(':') == std::string::npos && !component.empty() && component != "." &&
                          component != ".." && (component == kWhisperServerExe || ends_with(component, ".dll"));
        if (!keep) {
            zip_fclose(entry);
            continue;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        zip_stat_index(zip.archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string bytes;
        char buffer[65536];
        zip_int64_t n;
        while ((n = zip_fread(entry, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
            // The limit counts the bytes really unpacked, so it holds whatever size the entry
            // declares.
            if (bytes.size() > kMaxReserve) {
                zip_fclose(entry);
                return failed(fmt::format("Failed to extract {}: entry too large", component));
            }
        }
        // zip_fread() returns zero at the end of the entry and a negative number on an error; both
        // end the loop, so they are told apart here. The text is copied before the entry is
        // closed.
        if (n < 0) {
            std::string text = zip_file_strerror(entry);
            zip_fclose(entry);
            return failed(fmt::format("Failed to extract {}: {}", component, text));
        }
        zip_fclose(entry);
        const fs::path target = staging / component;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) return failed(fmt::format("Failed to create {}: {}", component, std::strerror(errno)));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the data, so a full disk shows up in the test that follows.
        out.close();
        if (!out) return failed(fmt::format("Failed to write {}: {}", component, std::strerror(errno)));
        // A file made through ofstream has no execute permission, and the server could not be
        // started without it.
        if (component == kWhisperServerExe)
            fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace, ec);
        build_log(log::Level::Debug, "Extracted: {} ({} bytes)", component, bytes.size());
    }
    {
        // The variant's name is written into staging, so it moves into place together with the
        // binary it describes.
        std::ofstream marker(staging / kWhisperVariantFile, std::ios::binary | std::ios::trunc);
        marker << whisper_server_variant_name(build.variant);
        marker.close();
        if (!marker) return failed("Failed to write variant marker: " + std::string(std::strerror(errno)));
    }
    build_log(log::Level::Info, "Whisper server binary ({}) unpacked to {}", whisper_server_variant_name(build.variant),
              staging.string());
    return UnpackedServerBuild{staging, build.server_dir, build.variant};
}

// Returns the folder the previous build was moved to, or nothing when there was none. That folder
// is not deleted here; its removal is left to the caller.
Result<std::optional<fs::path>> install_server_build(WhisperManager& manager, const UnpackedServerBuild& build) {
    const fs::path old = unique_sibling_path(build.server_dir, ".old");
    if (server_binary_present(manager.data_dir()))
        build_log(log::Level::Info, "Replacing installed server binary with variant {}",
                  whisper_server_variant_name(build.variant));
    // The running server is stopped before the folder it was started from is moved.
    manager.kill_child_process();
    bool moved_aside = false;
    std::error_code ec;
    // On a first installation there is no folder to move aside, and the new build is simply
    // renamed into place.
    if (fs::exists(build.server_dir, ec)) {
        if (auto moved = rename_with_retry(build.server_dir, old); !moved) {
            remove_path_logged(build.staging_dir);
            return fail("Failed to move the installed server build aside: " + moved.error());
        }
        moved_aside = true;
    }
    if (auto placed = rename_with_retry(build.staging_dir, build.server_dir); !placed) {
        // The old build is put back before staging is discarded, so a failed swap normally leaves
        // the earlier server installed.
        if (moved_aside)
            if (auto back = rename_with_retry(old, build.server_dir); !back)
                build_log(log::Level::Warn, "[whisper] could not restore the old server build: {}", back.error());
        remove_path_logged(build.staging_dir);
        // The restore can fail too, so the variant is read again from disk instead of being
        // assumed.
        manager.server_variant = installed_server_variant(manager.data_dir());
        return fail("Failed to install the new server build: " + placed.error());
    }
    build_log(log::Level::Info, "Whisper server binary ({}) installed to {}", whisper_server_variant_name(build.variant),
              (build.server_dir / kWhisperServerExe).string());
    // Set only after the rename succeeded: prepare_server_download() compares this value to decide
    // whether a download is needed, so it must match the folder on disk.
    manager.server_variant = build.variant;
    return moved_aside ? std::optional<fs::path>(old) : std::nullopt;
}

}  // namespace qvx::infrastructure::speech_server
