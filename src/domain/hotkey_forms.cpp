/*
 * Converts hotkey texts between what a user may type, one canonical spelling and the binding with
 * a modifier mask. Texts are split at '+', and each piece is trimmed before it is judged. Two
 * paths follow: the strict one parses pieces into modifiers and a single known key, and the
 * lenient one only moves modifier tokens to the front. canonical_hotkey_form tries the strict path
 * first and falls back to the lenient one, so an unknown text still gets a stable form. The key
 * and alias tables are constant, and no function keeps state between calls.
 */
#include "domain/hotkey_forms.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"

namespace qvx::domain {

namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Drops the empty pieces that parse_hotkey_list keeps, so "a++b" gives "a" and "b".
std::vector<std::string> non_empty_parts(std::string_view text) {
    std::vector<std::string> parts;
    for (auto& p : parse_hotkey_list(text))
        if (!p.empty()) parts.push_back(std::move(p));
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '+';
        out += parts[i];
    }
    return out;
}

// Emits the modifiers found in the order of `modifiers`, then the other parts in their original
// order. With the hotkey list, "a+<shift>+<ctrl>" becomes "<ctrl>+<shift>+a". A repeated modifier
// is written once, while repeated other parts stay. The comparison is exact, so "<Ctrl>" counts as
// an ordinary part.
std::string modifiers_first(std::string_view text, const std::array<std::string_view, 4>& modifiers,
                            std::size_t modifier_count) {
    auto parts = non_empty_parts(text);
    // A text of nothing but blanks and '+' is returned unchanged rather than as an empty text.
    if (parts.empty()) return std::string(text);
    std::vector<std::string> out;
    for (std::size_t m = 0; m < modifier_count; ++m)
        if (std::find(parts.begin(), parts.end(), modifiers[m]) != parts.end()) out.emplace_back(modifiers[m]);
    for (const auto& p : parts) {
        bool is_modifier = false;
        for (std::size_t m = 0; m < modifier_count; ++m) is_modifier = is_modifier || p == modifiers[m];
        if (!is_modifier) out.push_back(p);
    }
    return join(out);
}

}  // namespace

// Gives one piece more than there are '+' signs, empty ones included: "ctrl+" yields "ctrl" and
// "", and an empty text yields one empty piece. parse_hotkey_string relies on those empty pieces
// to reject such texts.
std::vector<std::string> parse_hotkey_list(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        // After a trailing '+', start equals the text's size, which substr accepts and answers
        // with an empty view.
        pieces.emplace_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return pieces;
}

std::string canonicalize_hotkey(std::string_view text) {
    return modifiers_first(text, {"<cmd>", "<ctrl>", "<alt>", "<shift>"}, 4);
}

std::string canonicalize_mouse_trigger(std::string_view text) {
    // The fourth slot only fills the shared array type; the count of 3 keeps it out of the search.
    return modifiers_first(text, {"ctrl", "alt", "shift", ""}, 3);
}

namespace {

// Names are lower case and without brackets, because lookup_key_name compares them with a word
// already brought to that form.
constexpr std::array<KeyNameRow, 88> kKeyNames{{
    {"a", 0x41}, {"b", 0x42}, {"c", 0x43}, {"d", 0x44}, {"e", 0x45}, {"f", 0x46}, {"g", 0x47},
    {"h", 0x48}, {"i", 0x49}, {"j", 0x4A}, {"k", 0x4B}, {"l", 0x4C}, {"m", 0x4D}, {"n", 0x4E},
    {"o", 0x4F}, {"p", 0x50}, {"q", 0x51}, {"r", 0x52}, {"s", 0x53}, {"t", 0x54}, {"u", 0x55},
    {"v", 0x56}, {"w", 0x57}, {"x", 0x58}, {"y", 0x59}, {"z", 0x5A},
    {"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34}, {"5", 0x35}, {"6", 0x36},
    {"7", 0x37}, {"8", 0x38}, {"9", 0x39},
    {"f1", 0x70}, {"f2", 0x71}, {"f3", 0x72}, {"f4", 0x73}, {"f5", 0x74}, {"f6", 0x75},
    {"f7", 0x76}, {"f8", 0x77}, {"f9", 0x78}, {"f10", 0x79}, {"f11", 0x7A}, {"f12", 0x7B},
    {"f13", 0x7C}, {"f14", 0x7D}, {"f15", 0x7E}, {"f16", 0x7F}, {"f17", 0x80}, {"f18", 0x81},
    {"f19", 0x82}, {"f20", 0x83}, {"f21", 0x84}, {"f22", 0x85}, {"f23", 0x86}, {"f24", 0x87},
    {"space", 0x20}, {"enter", 0x0D}, {"esc", 0x1B}, {"tab", 0x09}, {"backspace", 0x08},
    {"delete", 0x2E}, {"insert", 0x2D}, {"home", 0x24}, {"end", 0x23}, {"page_up", 0x21},
    {"page_down", 0x22}, {"up", 0x26}, {"down", 0x28}, {"left", 0x25}, {"right", 0x27},
    {"print_screen", 0x2C}, {"pause", 0x13},
    {"-", 0xBD}, {"=", 0xBB}, {"[", 0xDB}, {"]", 0xDD}, {"\\", 0xDC}, {";", 0xBA}, {"'", 0xDE},
    {"`", 0xC0}, {",", 0xBC}, {".", 0xBE}, {"/", 0xBF},
}};

// Each right-hand name must also be in kKeyNames, since the replaced word is looked up there.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKeyAliases{{
    {"return", "enter"},
    {"escape", "esc"},
    {"pageup", "page_up"},
    {"pagedown", "page_down"},
    {"printscreen", "print_screen"},
}};

// Changes only A to Z, whatever the locale, and leaves the bytes of non-ASCII characters alone.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Removes one pair at most; the size test keeps a lone "<" from being taken for a pair.
std::string_view strip_brackets(std::string_view s) {
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') return s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

const std::array<KeyNameRow, 88>& key_name_table() { return kKeyNames; }

std::optional<std::string> lookup_key_name(std::string_view token) {
    std::string word = ascii_lower(strip_brackets(trim(token)));
    // No replacement is itself an alias, so going on with the loop after a match changes nothing:
    // "<PageUp>" becomes "pageup", then "page_up".
    for (const auto& [alias, name] : kKeyAliases)
        if (word == alias) word = name;
    for (const auto& row : kKeyNames)
        if (row.name == word) return std::string(row.name);
    return std::nullopt;
}

// Accepts modifiers in any order and with repeats, but demands exactly one key. "Shift + Return"
// gives shift and the key "enter"; "ctrl" alone, "a+b" and "ctrl+foo" give none.
std::optional<ParsedHotkey> parse_hotkey_string(std::string_view text) {
    ParsedHotkey parsed;
    bool have_key = false;
    for (const auto& piece : parse_hotkey_list(text)) {
        if (piece.empty()) return std::nullopt;
        std::string word = ascii_lower(strip_brackets(piece));
        if (word == "ctrl") {
            parsed.ctrl = true;
        } else if (word == "shift") {
            parsed.shift = true;
        } else if (word == "alt" || word == "option") {
            parsed.alt = true;
        } else if (word == "cmd" || word == "command" || word == "win" || word == "meta" || word == "super") {
            parsed.cmd = true;
        } else {
            // Whatever is not a modifier word must be a known key, and a second key fails the
            // whole text.
            auto key = lookup_key_name(word);
            if (!key || have_key) return std::nullopt;
            parsed.key = std::move(*key);
            have_key = true;
        }
    }
    if (!have_key) return std::nullopt;
    return parsed;
}

// Brackets every key name longer than one character: shift with "enter" gives "<shift>+<enter>",
// shift with "a" gives "<shift>+a".
std::string format_hotkey(const ParsedHotkey& hotkey) {
    std::vector<std::string> parts;
    if (hotkey.cmd) parts.emplace_back("<cmd>");
    if (hotkey.ctrl) parts.emplace_back("<ctrl>");
    if (hotkey.alt) parts.emplace_back("<alt>");
    if (hotkey.shift) parts.emplace_back("<shift>");
    parts.push_back(hotkey.key.size() == 1 ? hotkey.key : "<" + hotkey.key + ">");
    return canonicalize_hotkey(join(parts));
}

// Spellings of the same hotkey meet in one text: "win+A" and "<cmd>+a" both give "<cmd>+a". The
// unparseable "foo+<ctrl>" still becomes "<ctrl>+foo".
std::string canonical_hotkey_form(std::string_view text) {
    auto trimmed = trim(text);
    if (auto parsed = parse_hotkey_string(trimmed)) return format_hotkey(*parsed);
    return canonicalize_hotkey(trimmed);
}

ModifierMask modifier_mask(const ParsedHotkey& hotkey) {
    ModifierMask mask = 0;
    if (hotkey.ctrl) mask |= platform::kModCtrl;
    if (hotkey.alt) mask |= platform::kModAlt;
    if (hotkey.shift) mask |= platform::kModShift;
    if (hotkey.cmd) mask |= platform::kModCmd;
    return mask;
}

// Lists names in the fixed order ctrl, alt, shift, cmd, each in double quotes; an empty mask gives
// "{}".
std::string modifier_set_text(ModifierMask mask) {
    std::vector<std::string> names;
    if (mask & platform::kModCtrl) names.emplace_back("\"ctrl\"");
    if (mask & platform::kModAlt) names.emplace_back("\"alt\"");
    if (mask & platform::kModShift) names.emplace_back("\"shift\"");
    if (mask & platform::kModCmd) names.emplace_back("\"cmd\"");
    std::string out = "{";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out + "}";
}

std::optional<HotkeyBinding> build_hotkey_binding(std::string_view hotkey, std::string_view trigger_id,
                                                  bool double_tap) {
    auto parsed = parse_hotkey_string(hotkey);
    if (!parsed) {
        log::warn("[hotkeys] unparseable hotkey={} slot={}", hotkey, trigger_id);
        return std::nullopt;
    }
    log::info("[hotkeys] bound slot={} hotkey={}", trigger_id, hotkey);
    // Stores the canonical key name from the parse, so "Return" is bound as "enter"; double_tap is
    // passed through unchanged.
    return HotkeyBinding{std::string(trigger_id), parsed->key, modifier_mask(*parsed), double_tap};
}

}  // namespace qvx::domain
