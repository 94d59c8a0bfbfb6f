#pragma once
// What the desktop's keyboard can tell the hotkey conflict check: whether
// another client holds a chord, and what a chord or key types on the
// configured keyboard layouts.
#include <optional>
#include <string>
#include <vector>

namespace qvx::platform {

// A chord by its key-table name ("a", "f5", "page_up", "`" ...) and modifiers.
struct HotkeyChord {
    std::string key;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool cmd = false;
};

enum class ChordProbe { Free, Taken, Failed };

class HotkeyProbe {
public:
    virtual ~HotkeyProbe() = default;
    // One result per chord, in order; none when the desktop cannot be asked at all.
    // A chord whose key the keyboard does not have is Free (nothing can hold it).
    virtual std::optional<std::vector<ChordProbe>> probe(const std::vector<HotkeyChord>& chords) = 0;
    // The character (UTF-8) that Ctrl+Alt(+Shift)+key types on one of the configured
    // layouts, if any; only such chords are examined.
    virtual std::optional<std::string> ctrl_alt_character(const HotkeyChord& chord) = 0;
    // What the key types without modifiers on the active layout (UTF-8), if anything.
    virtual std::optional<std::string> typed_character(const std::string& key) = 0;
};

}  // namespace qvx::platform
