#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "core/log.hpp"

namespace qvx {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

fs::path temp_path_for(const fs::path& target) {
    fs::path p = target;
    p.replace_extension("tmp");
    return p;
}

fs::path backup_path_for(const fs::path& target) {
    fs::path p = target;
    p.replace_extension("json.bak");
    return p;
}

namespace {

Error os_fail(int error_number) { return fail(os_error_text(error_number)); }

Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

Result<void> write_temp(const fs::path& tmp, std::string_view contents) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_fail(errno);
    // A stale temporary file from an interrupted save may carry another mode.
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return os_fail(e);
    }
    if (auto w = write_all(fd, contents); !w) {
        ::close(fd);
        return w;
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return os_fail(e);
    }
    if (::close(fd) != 0) return os_fail(errno);
    return ok();
}

void sync_folder(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        log::warn("Could not flush folder {} after saving {}: {}", folder.string(), target.string(),
                  os_error_text(errno));
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace

namespace {

// Damaged store files whose backup copy failed, by path, with the store's label.
// Such a file is not replaced until a copy of it has been written.
struct KeptFiles {
    std::mutex lock;
    std::map<std::string, std::string> labels;
};

KeptFiles& kept_files() {
    static KeptFiles files;
    return files;
}

std::string kept_key(const fs::path& path) { return path.lexically_normal().string(); }

void set_kept(const fs::path& path, std::string_view label, bool kept) {
    auto& files = kept_files();
    std::lock_guard guard(files.lock);
    if (kept) {
        files.labels[kept_key(path)] = std::string(label);
    } else {
        files.labels.erase(kept_key(path));
    }
}

std::optional<std::string> kept_label(const fs::path& path) {
    auto& files = kept_files();
    std::lock_guard guard(files.lock);
    auto it = files.labels.find(kept_key(path));
    if (it == files.labels.end()) return std::nullopt;
    return it->second;
}

// A kept damaged file gets one more backup attempt before it is replaced; a file
// that has gone away meanwhile has nothing left to keep.
Result<void> release_kept_file(const fs::path& target) {
    auto label = kept_label(target);
    if (!label) return ok();
    std::error_code ec;
    if (!fs::exists(target, ec) && !ec) {
        set_kept(target, *label, false);
        return ok();
    }
    if (backup_catalog_file(target, *label)) return ok();
    return fail(*label + ": corrupt file preserved (backup failed). Manual recovery required.");
}

}  // namespace

bool damaged_file_kept(const fs::path& path) { return kept_label(path).has_value(); }

void forget_kept_files() {
    auto& files = kept_files();
    std::lock_guard guard(files.lock);
    files.labels.clear();
}

Result<void> atomic_write_file(const fs::path& target, std::string_view contents) {
    if (auto released = release_kept_file(target); !released) return released;
    const fs::path tmp = temp_path_for(target);
    if (auto w = write_temp(tmp, contents); !w) return w;
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Writing straight into the target could leave it truncated: keep the old file.
        int e = errno;
        log::warn("Atomic rename failed for {}: {}", target.string(), os_error_text(e));
        ::unlink(tmp.c_str());
        return os_fail(e);
    }
    sync_folder(target);
    return ok();
}

bool backup_catalog_file(const fs::path& path, std::string_view label) {
    const fs::path backup = backup_path_for(path);
    std::error_code ec;
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        log::warn("{}: backup failed: {}", label, ec.message());
        set_kept(path, label, true);
        return false;
    }
    log::info("{}: corrupted file backed up to {}", label, backup.string());
    set_kept(path, label, false);
    return true;
}

namespace {

template <typename J>
Result<void> save_catalog_impl(std::string_view label, const fs::path& path, const J& root) {
    std::string bytes;
    try {
        bytes = json::write_pretty(root);
    } catch (const std::exception& e) {
        std::string text = fmt::format("{}: serialize error: {}", label, e.what());
        log::warn("{}", text);
        return fail(text);
    }
    if (auto w = atomic_write_file(path, bytes); !w) {
        std::string text = fmt::format("{}: write error: {}", label, w.error());
        log::warn("{}", text);
        return fail(text);
    }
    return ok();
}

}  // namespace

Result<void> save_catalog_json(std::string_view label, const fs::path& path, const nlohmann::ordered_json& root) {
    return save_catalog_impl(label, path, root);
}

Result<void> save_catalog_json(std::string_view label, const fs::path& path, const nlohmann::json& root) {
    return save_catalog_impl(label, path, root);
}

}  // namespace qvx
