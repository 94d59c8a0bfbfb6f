/*
 * Answers hotkey questions from tables filled by setters. A chord is turned into a text key by
 * key_of, and that text is what the taken set, the character table and the log of asked chords
 * share, so scripted chords must be spelled exactly as key_of builds them. One mutex guards the
 * tables, the log and the counter.
 */
#pragma once
// A scriptable registration probe: chords other programs hold, layout answers,
// and every chord it was asked about.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/hotkey_probe.hpp"

namespace qvx::platform::fake {

class FakeHotkeyProbe : public HotkeyProbe {
public:
    // Chords by "ctrl+alt+shift+cmd+key" flags text, see key_of.
    static std::string key_of(const HotkeyChord& c) {
        // The order is fixed as cmd, ctrl, alt, shift, then the key: ctrl and shift with "v" give
        // "ctrl+shift+v", and a scripted "shift+ctrl+v" would never match.
        return std::string(c.cmd ? "cmd+" : "") + (c.ctrl ? "ctrl+" : "") + (c.alt ? "alt+" : "") +
               (c.shift ? "shift+" : "") + c.key;
    }

    // Gives one answer per chord in the order asked, and an empty list for no chords; it never
    // returns nullopt.
    std::optional<std::vector<ChordProbe>> probe(const std::vector<HotkeyChord>& chords) override {
        std::lock_guard lock(mutex_);
        std::vector<ChordProbe> out;
        for (const auto& c : chords) {
            asked_.push_back(key_of(c));
            out.push_back(taken_.count(key_of(c)) ? ChordProbe::Taken : ChordProbe::Free);
        }
        // Counts calls, not chords: probing three chords adds three entries to asked_ but one
        // here.
        ++probes_;
        return out;
    }
    std::optional<std::string> ctrl_alt_character(const HotkeyChord& c) override {
        std::lock_guard lock(mutex_);
        auto it = characters_.find(key_of(c));
        if (it == characters_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> typed_character(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto it = typed_.find(key);
        if (it == typed_.end()) return std::nullopt;
        return it->second;
    }

    // Replaces the whole set, so chords from an earlier call become free unless listed again.
    void set_taken(std::set<std::string> taken) {
        std::lock_guard lock(mutex_);
        taken_ = std::move(taken);
    }
    void set_character(const std::string& chord, const std::string& character) {
        std::lock_guard lock(mutex_);
        characters_[chord] = character;
    }
    void set_typed(const std::string& key, const std::string& character) {
        std::lock_guard lock(mutex_);
        typed_[key] = character;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    int probes() const {
        std::lock_guard lock(mutex_);
        return probes_;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::set<std::string> taken_;
    std::map<std::string, std::string> characters_;
    std::map<std::string, std::string> typed_;
    std::vector<std::string> asked_;
    int probes_ = 0;
};

}  // namespace qvx::platform::fake
