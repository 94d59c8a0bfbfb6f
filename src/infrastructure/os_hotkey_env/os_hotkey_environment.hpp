#pragma once
// The operating-system side of the hotkey conflict check: everything the
// conflict rules learn from the running desktop comes through this interface.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/hotkey_forms.hpp"

namespace qvx::infrastructure::os_hotkey_env {

enum class OsKind { Windows, Linux };

// 0 free, 1 taken (another program holds it), 2 failed (another reason), 3 not probed.
enum class ProbeStatus { Free = 0, Taken = 1, Failed = 2, NotProbed = 3 };

struct OsEnvName {
    std::string name;
    OsKind kind = OsKind::Linux;
};

class OsHotkeyEnvironment {
public:
    virtual ~OsHotkeyEnvironment() = default;
    // The operating-system name kept beside the environment in the application state ("linux").
    virtual std::string name() const = 0;

    virtual OsEnvName os_env_name() const = 0;
    // One status per hotkey in order, or none when no probe could run.
    virtual std::optional<std::vector<ProbeStatus>> probe_hotkey_registration(
        const std::vector<domain::ParsedHotkey>& hotkeys) const = 0;
    virtual bool supports_registration_probe() const = 0;
    // Canonical hotkey text → label key of the desktop function bound to it.
    virtual std::map<std::string, std::string> system_shortcut_labels() const = 0;
    // Canonical hotkey texts exempt from the reserved table.
    virtual std::set<std::string> released_system_shortcuts() const = 0;
    // Canonical hotkey text → name of the shortcut file bound to it.
    virtual std::map<std::string, std::string> scan_shortcut_files() const = 0;
    // Lower-case executable names of the running programs.
    virtual std::set<std::string> scan_running_processes() const = 0;
    // The character the hotkey types on a configured keyboard layout, as UTF-8.
    virtual std::optional<std::string> find_altgr_character(const domain::ParsedHotkey& hotkey) const = 0;
    virtual void reset_os_scan_cache() const = 0;
    // What the key with this virtual-key code types, unmodified, on the active
    // layout (UTF-8); none when unknown. Feeds the shortcut editor's key table.
    virtual std::optional<std::string> typed_character(std::uint8_t virtual_key) const {
        (void)virtual_key;
        return std::nullopt;
    }
};

// The environment while nothing better is installed: no probe, no bindings, no programs.
class IdleOsHotkeyEnvironment : public OsHotkeyEnvironment {
public:
    std::string name() const override { return "linux"; }
    OsEnvName os_env_name() const override { return {"Linux", OsKind::Linux}; }
    std::optional<std::vector<ProbeStatus>> probe_hotkey_registration(
        const std::vector<domain::ParsedHotkey>&) const override {
        return std::nullopt;
    }
    bool supports_registration_probe() const override { return false; }
    std::map<std::string, std::string> system_shortcut_labels() const override { return {}; }
    std::set<std::string> released_system_shortcuts() const override { return {}; }
    std::map<std::string, std::string> scan_shortcut_files() const override { return {}; }
    std::set<std::string> scan_running_processes() const override { return {}; }
    std::optional<std::string> find_altgr_character(const domain::ParsedHotkey&) const override {
        return std::nullopt;
    }
    void reset_os_scan_cache() const override {}
};

}  // namespace qvx::infrastructure::os_hotkey_env
