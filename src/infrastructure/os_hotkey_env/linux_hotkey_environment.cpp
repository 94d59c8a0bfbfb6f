/*
 * Answers what the hotkey conflict check asks about a Linux session. Questions about keys and the
 * layout go to the probe and are not cached, while desktop bindings and process names come from
 * two independent caches, each with its own mutex and time stamp. A stale cache is refilled under
 * its mutex by read_desktop_shortcuts() or read_running_processes(), and reset_os_scan_cache()
 * makes the next call scan again. Sources that cannot be read yield fewer entries instead of an
 * error, so an empty answer does not prove that nothing is bound or running.
 */
#include "infrastructure/os_hotkey_env/linux_hotkey_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/log.hpp"
#include "infrastructure/os_hotkey_env/row_query.hpp"

namespace qvx::infrastructure::os_hotkey_env {

namespace {

std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Other programs' shortcut files and /proc entries; none is near this size.
constexpr std::uintmax_t kMaxShortcutFileBytes = 4u * 1024 * 1024;

// The limit is checked against bytes actually read, because files in /proc report a size of zero.
// A file over the limit gives none, not a shortened text that a reader would take for complete.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buf[65536];
    // The last, short block sets the fail bit, so gcount() has to keep the loop going: 70000 bytes
    // arrive as 65536 and then 4464, and the next read of 0 ends it.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        if (out.size() + static_cast<std::size_t>(in.gcount()) > kMaxShortcutFileBytes) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    return out;
}

// Filled by position: the order must follow the fields of HotkeyChord, since swapping two of the
// bool values would still compile.
platform::HotkeyChord chord_of(const domain::ParsedHotkey& h) { return {h.key, h.ctrl, h.alt, h.shift, h.cmd}; }

// The process-wide lock that serialises probes.
std::mutex& probe_mutex() {
    // A function-local static is shared by all instances of the class and is initialised once even
    // when threads race for it.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::filesystem::path user_config_home(const std::string& home_dir) {
    // A relative value is ignored. With no usable variable and no home directory the result is an
    // empty path.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    if (home_dir.empty()) return {};
    return std::filesystem::path(home_dir) / ".config";
}

// Matches by substring because the session value can be a list or carry a prefix: "ubuntu:GNOME"
// and "X-Cinnamon" both find their family. The order of the schemas matters, as the first one to
// bind a hotkey supplies its label.
std::vector<std::string> keybinding_schemas(std::string_view desktop) {
    auto d = lower_ascii(std::string(desktop));
    if (d.find("gnome") != std::string::npos || d.find("unity") != std::string::npos ||
        d.find("ubuntu") != std::string::npos)
        return {"org.gnome.desktop.wm.keybindings", "org.gnome.settings-daemon.plugins.media-keys",
                "org.gnome.shell.keybindings", "org.gnome.mutter.keybindings"};
    if (d.find("cinnamon") != std::string::npos)
        return {"org.cinnamon.desktop.keybindings.wm", "org.cinnamon.desktop.keybindings.media-keys",
                "org.cinnamon.desktop.keybindings"};
    if (d.find("mate") != std::string::npos)
        return {"org.mate.Marco.global-keybindings", "org.mate.Marco.window-keybindings",
                "org.mate.SettingsDaemon.plugins.media-keys"};
    return {};
}

ShortcutLabels read_desktop_shortcuts(const DesktopSources& sources) {
    ShortcutLabels labels;
    auto merge = [&](ShortcutLabels more) {
        // emplace leaves existing entries alone, so sources read earlier take precedence.
        for (auto& [k, v] : more) labels.emplace(k, std::move(v));
    };
    auto d = lower_ascii(sources.current_desktop);
    auto schemas = keybinding_schemas(d);
    if (!schemas.empty() && sources.run) {
        // Only schemas that are installed are listed.
        auto installed = sources.run({"gsettings", "list-schemas"});
        for (const auto& schema : schemas) {
            // The added line feed stops a schema from matching as the mere start of a longer one,
            // such as "org.cinnamon.desktop.keybindings" in "org.cinnamon.desktop.keybindings.wm";
            // ends_with covers a last line without a line feed. If the list itself could not be
            // obtained, each schema is tried.
            if (installed && installed->find(schema + "\n") == std::string::npos &&
                !installed->ends_with(schema))
                continue;
            if (auto text = sources.run({"gsettings", "list-recursively", schema}))
                merge(read_gsettings_keybindings(*text));
        }
    }
    if (d.find("kde") != std::string::npos || d.find("plasma") != std::string::npos) {
        if (auto text = read_file(sources.config_home / "kglobalshortcutsrc")) merge(read_kde_global_shortcuts(*text));
    }
    if (d.find("xfce") != std::string::npos) {
        if (auto text = read_file(sources.config_home / "xfce4/xfconf/xfce-perchannel-xml/xfce4-keyboard-shortcuts.xml"))
            merge(read_xfce_keyboard_shortcuts(*text));
    }
    if (d.find("openbox") != std::string::npos || d.find("lxde") != std::string::npos) {
        // The first readable file is used alone: the user's rc.xml, then the LXDE variant, then
        // the system-wide default. They are not merged.
        auto rc = read_file(sources.config_home / "openbox/rc.xml");
        if (!rc) rc = read_file(sources.config_home / "openbox/lxde-rc.xml");
        if (!rc) rc = read_file("/etc/xdg/openbox/rc.xml");
        if (rc) merge(read_openbox_rc(*rc));
    }
    return labels;
}

Result<std::vector<QueryRow>> read_process_rows(const std::filesystem::path& proc_root) {
    std::vector<QueryRow> rows;
    std::error_code ec;
    std::filesystem::directory_iterator it(proc_root, ec), end;
    // Only a failure to open the directory is an error; trouble with a single process just costs
    // that process's values.
    if (ec) return tl::unexpected(proc_root.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        // Process directories are named by their number; other entries of /proc are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        // A process that ended or is not ours to read gives a row without that value.
        std::error_code link_ec;
        auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
        if (!link_ec) {
            auto file = exe.filename().string();
            // The kernel appends this to the link target once the executable has been removed or
            // replaced, for example by an update while the program runs. Without the cut "foo
            // (deleted)" would not match "foo".
            const std::string deleted = " (deleted)";
            if (file.ends_with(deleted)) file.resize(file.size() - deleted.size());
            rows.push_back({file});
        }
        // The command name is read as well because the exe link of another user's process is
        // usually not readable. It cannot replace the file name, since the kernel cuts it to 15
        // characters.
        auto comm = read_file(it->path() / "comm");
        rows.push_back({comm});
    }
    return rows;
}

std::set<std::string> read_running_processes(const std::filesystem::path& proc_root) {
    std::set<std::string> names;
    auto values = query_row_strings("proc", [proc_root] { return read_process_rows(proc_root); });
    if (!values) {
        log::warn("[hotkey_conflict] source=proc failed: {}", values.error());
        return names;
    }
    // Lower-casing before insertion lets the set merge a file name and a command name that differ
    // only in case.
    for (const auto& v : *values) names.insert(lower_ascii(v));
    return names;
}

LinuxOsHotkeyEnvironment::LinuxOsHotkeyEnvironment(LinuxHotkeyEnvironmentOptions options)
    : options_(std::move(options)) {
    // Guarantees a clock, which fresh() and both scans dereference without a check.
    if (!options_.clock) options_.clock = std::make_shared<RealClock>();
}

void LinuxOsHotkeyEnvironment::set_own_grabs(std::function<std::vector<std::string>()> own_grabs) {
    // The callback can be replaced while another thread probes; the probe reads it under the same
    // mutex.
    std::lock_guard lock(own_mutex_);
    options_.own_grabs = std::move(own_grabs);
}

OsEnvName LinuxOsHotkeyEnvironment::os_env_name() const { return {"Linux", OsKind::Linux}; }

bool LinuxOsHotkeyEnvironment::fresh(const std::optional<Clock::MonoTime>& stamp) const {
    if (!stamp) return false;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->monotonic_now() - *stamp).count();
    // The cast drops fractions, so 29.9 seconds count as 29 and are still fresh, while 30.0 are
    // stale.
    return age <= 29;
}

std::optional<std::vector<ProbeStatus>> LinuxOsHotkeyEnvironment::probe_hotkey_registration(
    const std::vector<domain::ParsedHotkey>& hotkeys) const {
    if (!options_.probe) return std::nullopt;
    std::vector<std::string> own;
    {
        // The callback runs with own_mutex_ held, so it must not call set_own_grabs(): the mutex
        // is not recursive. The lock ends with this block, before the probe lock is taken.
        std::lock_guard lock(own_mutex_);
        if (options_.own_grabs) own = options_.own_grabs();
    }
    std::vector<platform::HotkeyChord> chords;
    // Maps probed chords back to the caller's order. If the second of three hotkeys is the
    // program's own, positions is {0, 2}, and the second probe result goes to out[2]. Own hotkeys
    // keep the initial Free.
    std::vector<std::size_t> positions;
    std::vector<ProbeStatus> out(hotkeys.size(), ProbeStatus::Free);
    for (std::size_t i = 0; i < hotkeys.size(); ++i) {
        // The program's own grab would refuse the probe; it is not another program's.
        if (std::find(own.begin(), own.end(), domain::format_hotkey(hotkeys[i])) != own.end()) continue;
        chords.push_back(chord_of(hotkeys[i]));
        positions.push_back(i);
    }
    if (chords.empty()) return out;
    std::lock_guard lock(probe_mutex());
    auto results = options_.probe->probe(chords);
    if (!results) return std::nullopt;
    for (std::size_t j = 0; j < positions.size() && j < results->size(); ++j) {
        switch ((*results)[j]) {
            case platform::ChordProbe::Free: out[positions[j]] = ProbeStatus::Free; break;
            case platform::ChordProbe::Taken: out[positions[j]] = ProbeStatus::Taken; break;
            case platform::ChordProbe::Failed: out[positions[j]] = ProbeStatus::Failed; break;
        }
    }
    return out;
}

std::map<std::string, std::string> LinuxOsHotkeyEnvironment::system_shortcut_labels() const {
    // The mutex is held during the scan, so a second caller waits and then gets the fresh result
    // instead of starting another scan. The stamp is taken after the scan, so its duration does
    // not shorten the cache time.
    std::lock_guard lock(labels_.mutex);
    if (fresh(labels_.stamp)) return labels_.value;
    labels_.value = read_desktop_shortcuts(options_.desktop);
    labels_.stamp = options_.clock->monotonic_now();
    return labels_.value;
}

std::set<std::string> LinuxOsHotkeyEnvironment::scan_running_processes() const {
    std::lock_guard lock(processes_.mutex);
    if (fresh(processes_.stamp)) return processes_.value;
    // A failed scan is cached like a good one: its empty set is returned until the entry expires
    // or is reset.
    processes_.value = read_running_processes(options_.proc_root);
    processes_.stamp = options_.clock->monotonic_now();
    return processes_.value;
}

std::optional<std::string> LinuxOsHotkeyEnvironment::find_altgr_character(const domain::ParsedHotkey& hotkey) const {
    // AltGr acts like Ctrl+Alt, so only chords with both can collide with a typed character. Shift
    // is allowed and passed on, as it selects another character; cmd rules the chord out.
    if (!hotkey.ctrl || !hotkey.alt || hotkey.cmd || !options_.probe) return std::nullopt;
    return options_.probe->ctrl_alt_character(chord_of(hotkey));
}

// The two locks are taken one after the other and not together. A reset during a running scan
// waits for it and then discards its result.
void LinuxOsHotkeyEnvironment::reset_os_scan_cache() const {
    {
        std::lock_guard lock(labels_.mutex);
        labels_.stamp.reset();
        labels_.value.clear();
    }
    std::lock_guard lock(processes_.mutex);
    processes_.stamp.reset();
    processes_.value.clear();
}

std::optional<std::string> LinuxOsHotkeyEnvironment::typed_character(std::uint8_t virtual_key) const {
    if (!options_.probe) return std::nullopt;
    // The probe takes key names, so the code is translated through the domain's key table first; a
    // code without a row gives none.
    for (const auto& row : domain::key_name_table())
        if (row.virtual_key == virtual_key) return options_.probe->typed_character(std::string(row.name));
    return std::nullopt;
}

}  // namespace qvx::infrastructure::os_hotkey_env
