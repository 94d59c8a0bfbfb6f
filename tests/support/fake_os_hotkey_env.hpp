/*
 * Answers hotkey queries from public fields that a test fills in beforehand, and records probes
 * and cache resets for the test to check. The overrides are const, so the records and their mutex
 * are mutable. The tests' own writes to the scripted fields take no lock, so these fields should
 * be set before other threads use the object.
 */
#pragma once
// A scriptable hotkey environment: set what the desktop holds, read what was asked.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "infrastructure/os_hotkey_env/os_hotkey_environment.hpp"

namespace qvx::testing {

class FakeOsHotkeyEnvironment : public infrastructure::os_hotkey_env::OsHotkeyEnvironment {
public:
    using ProbeStatus = infrastructure::os_hotkey_env::ProbeStatus;

    // Changes only what supports_registration_probe() reports; a probe made anyway is still
    // answered.
    bool probe_supported = true;
    // Makes the probe return nullopt instead of a list of statuses; the call is recorded all the
    // same.
    bool probe_returns_nothing = false;
    // Canonical texts the probe reports taken or failed; everything else is free.
    std::set<std::string> taken;
    // A text that is also in `taken` is reported as taken, since that set is looked up first.
    std::set<std::string> failed;
    std::map<std::string, std::string> labels;
    std::set<std::string> released;
    std::map<std::string, std::string> shortcut_files;
    std::set<std::string> processes;
    // Keyed by the text format_hotkey() gives for the hotkey, so a key spelled in another way is
    // not found.
    std::map<std::string, std::string> altgr;
    std::map<std::uint8_t, std::string> typed;

    // Guards `probe_calls` and `resets`; a test that reads them while other threads still probe
    // must hold it too.
    mutable std::mutex mutex;
    // One entry per probe, with the hotkeys in the order they were asked; a probe for no hotkeys
    // adds an empty entry.
    mutable std::vector<std::vector<std::string>> probe_calls;
    mutable int resets = 0;

    std::string name() const override { return "linux"; }
    infrastructure::os_hotkey_env::OsEnvName os_env_name() const override { return {"Linux", infrastructure::os_hotkey_env::OsKind::Linux}; }
    std::optional<std::vector<ProbeStatus>> probe_hotkey_registration(
        const std::vector<domain::ParsedHotkey>& hotkeys) const override {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        std::vector<ProbeStatus> out;
        for (const auto& h : hotkeys) {
            auto text = domain::format_hotkey(h);
            texts.push_back(text);
            // One status is added per hotkey, so the result lines up with the input by index,
            // duplicates included.
            out.push_back(taken.count(text) ? ProbeStatus::Taken
                          : failed.count(text) ? ProbeStatus::Failed
                                               : ProbeStatus::Free);
        }
        probe_calls.push_back(texts);
        if (probe_returns_nothing) return std::nullopt;
        return out;
    }
    bool supports_registration_probe() const override { return probe_supported; }
    std::map<std::string, std::string> system_shortcut_labels() const override { return labels; }
    std::set<std::string> released_system_shortcuts() const override { return released; }
    std::map<std::string, std::string> scan_shortcut_files() const override { return shortcut_files; }
    std::set<std::string> scan_running_processes() const override { return processes; }
    std::optional<std::string> find_altgr_character(const domain::ParsedHotkey& hotkey) const override {
        auto it = altgr.find(domain::format_hotkey(hotkey));
        if (it == altgr.end()) return std::nullopt;
        return it->second;
    }
    void reset_os_scan_cache() const override {
        std::lock_guard lock(mutex);
        ++resets;
    }
    std::optional<std::string> typed_character(std::uint8_t vk) const override {
        auto it = typed.find(vk);
        if (it == typed.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace qvx::testing
