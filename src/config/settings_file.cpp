/*
 * Loads settings.json into a checked record and saves it back without losing data the program
 * could not understand. Loading runs in a fixed order: size and encoding checks, parsing,
 * migration, typed reading, the search for unknown keys, then normalising. A file that fails a
 * step is copied aside and defaults are returned; if the copy fails, its path goes into a
 * mutex-guarded set that makes save_settings retry the backup before it writes. Unknown keys
 * instead mark the record read-only, which blocks saving it.
 */
#include "config/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/settings_normalize.hpp"
#include "config/settings_read.hpp"
#include "config/settings_write.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json/node.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"

namespace qvx::config {

namespace fs = std::filesystem;

namespace {

// Paths whose unusable settings file could not be backed up: saves there wait
// until a backup succeeds, so the user's file is never lost to the defaults.
std::mutex g_pending_mutex;
// Callers hold g_pending_mutex while they use the returned reference; the function itself does not
// lock.
std::set<std::string>& pending_backups() {
    static std::set<std::string> paths;
    return paths;
}

// Makes spellings such as cfg/./settings.json and cfg/settings.json share one entry. The work is
// purely textual: symbolic links are not resolved and a relative path does not match its absolute
// form.
std::string path_key(const fs::path& path) { return path.lexically_normal().string(); }

void set_backup_pending(const fs::path& path, bool pending) {
    std::lock_guard lock(g_pending_mutex);
    if (pending) pending_backups().insert(path_key(path));
    else pending_backups().erase(path_key(path));
}

// Backs up an unusable file; a failed copy blocks later saves to that path.
void set_aside(const fs::path& path) { set_backup_pending(path, !backup_unreadable_settings(path)); }

// Reads up to the end of the file, or until the data exceeds the size limit. In the second case
// the oversized text is returned as a success, and load_settings must check its length.
Result<std::string> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > kMaxSettingsFileBytes) break;  // grew after the size check
    }
    ::close(fd);
    return data;
}

// Accepts only well-formed UTF-8, so damaged text is turned away before the parser sees it. Empty
// input is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. Stray
        // continuation bytes and the overlong leads 0xC0 and 0xC1 give 0. The length check here is
        // what makes the reads of s[i + k] below stay in bounds.
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || c > 0xF4 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        unsigned c1 = static_cast<unsigned char>(s[i + 1]);
        // These second-byte limits reject overlong three- and four-byte forms, the surrogates
        // U+D800 to U+DFFF, and code points above U+10FFFF.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F))
            return false;
        i += n;
    }
    return true;
}

// Walks both objects together and counts keys of f that r lacks. An unknown object counts once,
// without looking inside: {"app":{"x":{"y":1}}} against {"app":{}} gives 1, with the path app.x.
// Arrays are not entered, so differences within their elements go unnoticed.
std::size_t count_unknown(const nlohmann::json& f, const nlohmann::json& r, const std::string& prefix,
                          std::vector<std::string>* paths) {
    if (!f.is_object() || !r.is_object()) return 0;
    std::size_t count = 0;
    for (auto it = f.begin(); it != f.end(); ++it) {
        auto other = r.find(it.key());
        std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
        if (other == r.end()) {
            if (it.value().is_null()) continue;
            ++count;
            if (paths) paths->push_back(path);
        } else {
            count += count_unknown(it.value(), *other, path, paths);
        }
    }
    return count;
}

std::string local_stamp() {
    std::time_t t = std::chrono::system_clock::to_time_t(default_clock().now());
    std::tm tm{};
    char buf[32] = "00000000-000000";
    if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

bool settings_backup_pending(const fs::path& path) {
    std::lock_guard lock(g_pending_mutex);
    return pending_backups().count(path_key(path)) > 0;
}

bool backup_unreadable_settings(const fs::path& path) {
    // A copy made earlier in the same second holds another damaged file: it is never replaced.
    const std::string stamp = local_stamp();
    fs::path target;
    std::error_code ec;
    // The first try uses the bare stamp, later ones add -2 up to -999. Only an existing target
    // leads to another try; any other error ends the loop at once. If all names are taken, ec
    // still holds file_exists and the backup counts as failed.
    for (int n = 1; n < 1000; ++n) {
        target = stamped_backup_path(path, n == 1 ? stamp : stamp + "-" + std::to_string(n));
        ec.clear();
        fs::copy_file(path, target, fs::copy_options::none, ec);
        if (ec != std::errc::file_exists) break;
    }
    if (ec) {
        log::error("Backup of unreadable settings file failed: {}", ec.message());
        return false;
    }
    log::warn("Unreadable settings file backed up to {}", target.string());
    return true;
}

// When the record has no value form there is nothing to compare with, and the answer is false.
bool has_unknown_settings_keys(const nlohmann::json& file_value, const SettingsSchema& settings) {
    auto value = settings_to_json_value(settings);
    if (!value) return false;
    return count_unknown(file_value, *value, "", nullptr) > 0;
}

std::vector<std::string> list_unknown_settings_keys(const nlohmann::json& file_value, const SettingsSchema& settings) {
    std::vector<std::string> paths;
    auto value = settings_to_json_value(settings);
    if (!value) return paths;
    count_unknown(file_value, *value, "", &paths);
    return paths;
}

// Saving depends on the outcome here: a usable file clears the pending mark for its path, an
// unusable one sets it or clears it according to the backup, and a file that is simply not there
// leaves it alone.
SettingsSchema load_settings(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return default_settings();
        log::error("Cannot read settings metadata: {} — using defaults", os_error_text(e));
        set_aside(path);
        return default_settings();
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileBytes) {
        log::error("Settings file too large ({:.1f} MB, max {} MB) — using defaults",
                   static_cast<double>(st.st_size) / 1048576.0, kMaxSettingsFileBytes / 1048576);
        set_aside(path);
        return default_settings();
    }
    auto text = read_whole(path);
    // The file may have grown between stat and the read, so the length is checked again on what
    // was really read.
    if (text && text->size() > kMaxSettingsFileBytes) {
        log::error("Settings file too large ({:.1f} MB, max {} MB) — using defaults",
                   static_cast<double>(text->size()) / 1048576.0, kMaxSettingsFileBytes / 1048576);
        set_aside(path);
        return default_settings();
    }
    if (text && !valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::error("Error reading settings file: {}", text.error());
        set_aside(path);
        return default_settings();
    }
    auto doc = json::parse(*text);
    if (!doc) {
        log::error("Error parsing settings JSON: {}", doc.error());
        set_aside(path);
        return default_settings();
    }
    // The value form: each key once (the last wins), sorted by name.
    nlohmann::json value = json::to_nlohmann(doc->root);
    // Must run before the unknown-key check, which uses this same value: a retired key left in
    // place would turn the record read-only.
    migrate_settings_value(value);

    auto read = deserialize_settings(json::from_nlohmann(value));
    if (!read) {
        log::error("Settings validation failed: {}", read.error());
        set_aside(path);
        return default_settings();
    }
    set_backup_pending(path, false);
    SettingsSchema settings = std::move(*read);

    // Compared before normalising, on the record as read. The record stays usable and is still
    // normalised below; only saving is refused.
    if (has_unknown_settings_keys(value, settings)) {
        auto keys = list_unknown_settings_keys(value, settings);
        std::string joined;
        for (std::size_t i = 0; i < keys.size(); ++i) joined += (i ? ", " : "") + keys[i];
        log::warn(
            "settings.json contains fields unknown to this binary: [{}]. Settings loaded in read-only mode — saves "
            "blocked to prevent data loss.",
            joined);
        settings.read_only = true;
    }
    settings.curated_stt_languages = default_curated_stt_languages();
    // Needed because a file whose app section lacks this key leaves it without a value, as
    // sections are read from their own defaults.
    if (!settings.app.default_save_folder || settings.app.default_save_folder->empty())
        settings.app.default_save_folder = desktop_folder_path();
    // The page shows the folder saves really go to.
    settings.app.default_save_folder = usable_default_save_folder(settings.app.default_save_folder, false);
    normalize_trigger_settings(settings);
    normalize_ui_settings(settings);
    return settings;
}

// Every refusal and every failure to build the text comes before atomic_write_file, so in those
// cases the existing file has not been touched.
Result<void> save_settings(const SettingsSchema& settings, const fs::path& path) {
    if (settings.read_only) {
        log::warn("Refusing to save settings — config contains unknown fields from a different app version.");
        return fail(kReadOnlySaveError);
    }
    if (settings_backup_pending(path)) {
        std::error_code ec;
        // An error from exists counts as still there. The file may then hold the user's data, so a
        // backup has to succeed before it can be overwritten.
        bool still_there = fs::exists(path, ec) || ec;
        if (still_there && !backup_unreadable_settings(path)) {
            log::warn("Refusing to save settings — the unreadable settings file has no backup yet.");
            return fail(kUnbackedSaveError);
        }
        set_backup_pending(path, false);
    }
    // The caller's record is const and keeps its values; only the copy is repaired for writing.
    SettingsSchema copy = settings;
    replace_non_finite_floats(copy);
    auto value = settings_to_json_value(copy);
    if (!value) return fail(value.error());
    // load_settings fills this list from the built-in one, so a stored copy would be discarded
    // anyway.
    if (value->is_object()) value->erase("curated_stt_languages");
    std::string text;
    try {
        text = json::write_pretty(*value);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return atomic_write_file(path, text);
}

}  // namespace qvx::config
