#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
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

namespace {

struct SavedFileListenerSlot {
    std::mutex lock;
    std::shared_ptr<const SavedFileListener> listener;
};

SavedFileListenerSlot& saved_file_listener_slot() {
    static SavedFileListenerSlot slot;
    return slot;
}

void tell_saved_file(const fs::path& target) {
    std::shared_ptr<const SavedFileListener> listener;
    {
        auto& slot = saved_file_listener_slot();
        std::lock_guard guard(slot.lock);
        listener = slot.listener;
    }
    if (listener && *listener) (*listener)(target);
}

}  // namespace

void set_saved_file_listener(SavedFileListener listener) {
    auto& slot = saved_file_listener_slot();
    std::lock_guard guard(slot.lock);
    slot.listener = listener ? std::make_shared<const SavedFileListener>(std::move(listener)) : nullptr;
}

Result<void> check_folder_writable(const fs::path& folder) {
    const fs::path probe = folder / (".write-check-" + std::to_string(::getpid()) + ".tmp");
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_fail(errno);
    // Some bytes, so a full disk shows too (an empty file needs no space).
    const std::string block(4096, ' ');
    auto written = write_all(fd, block);
    const bool closed = ::close(fd) == 0;
    const int close_error = errno;
    ::unlink(probe.c_str());
    if (!written) return written;
    if (!closed) return os_fail(close_error);
    return ok();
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
    tell_saved_file(target);
    return ok();
}

namespace {

// Whether two files hold the same bytes (false when either cannot be read).
bool same_contents(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    const auto size_a = fs::file_size(a, ec_a);
    const auto size_b = fs::file_size(b, ec_b);
    if (ec_a || ec_b || size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    char buf_a[16384], buf_b[16384];
    while (in_a && in_b) {
        in_a.read(buf_a, sizeof buf_a);
        in_b.read(buf_b, sizeof buf_b);
        if (in_a.gcount() != in_b.gcount()) return false;
        if (std::memcmp(buf_a, buf_b, static_cast<std::size_t>(in_a.gcount())) != 0) return false;
    }
    return !in_a.bad() && !in_b.bad();
}

std::string local_time_stamp(std::time_t t) {
    std::tm tm{};
    char buf[32] = "00000000-000000";
    if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Moves `from` to `to` unless `to` exists; EEXIST when it does.
int move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link never replaces a name either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// The backup already there holds an earlier damaged file: it goes to a name of its own
// carrying the time it was made, so the copy made now does not replace the only copy of
// the user's earlier data. A backup that is not a regular file is left for the copy to fail on.
Result<void> move_older_backup_aside(const fs::path& path, const fs::path& backup) {
    struct stat st {};
    if (::lstat(backup.c_str(), &st) != 0) return errno == ENOENT ? ok() : os_fail(errno);
    if (!S_ISREG(st.st_mode) || same_contents(path, backup)) return ok();
    const std::string stamp = local_time_stamp(st.st_mtime);
    for (int n = 1; n < 1000; ++n) {
        const fs::path aside = stamped_backup_path(path, n == 1 ? stamp : stamp + "-" + std::to_string(n));
        const int e = move_without_replacing(backup, aside);
        if (e == 0) {
            log::info("Older backup {} kept as {}", backup.string(), aside.string());
            return ok();
        }
        if (e != EEXIST) return os_fail(e);
    }
    return os_fail(EEXIST);
}

}  // namespace

fs::path stamped_backup_path(const fs::path& target, std::string_view stamp) {
    fs::path p = target;
    p.replace_extension("json." + std::string(stamp) + ".bak");
    return p;
}

bool backup_catalog_file(const fs::path& path, std::string_view label) {
    const fs::path backup = backup_path_for(path);
    std::error_code ec;
    // A store path that is no regular file fails in the copy below, with its own error.
    if (fs::is_regular_file(path, ec)) {
        if (auto aside = move_older_backup_aside(path, backup); !aside) {
            log::warn("{}: backup failed: {}", label, aside.error());
            set_kept(path, label, true);
            return false;
        }
    }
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
