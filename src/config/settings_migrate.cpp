// Older forms of settings.json, brought up to date while loading.
#include <cmath>

#include <nlohmann/json.hpp>

#include "config/settings_file.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "domain/hotkey_forms.hpp"

namespace qvx::config {

namespace {

// Changes only A to Z and ignores the locale; the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Keeps only the stroke before the first comma, so "Ctrl+K, Ctrl+C" is cut to "Ctrl+K". Modifier
// names in any case become bracketed tokens: the pieces Ctrl and K are joined as <ctrl>+k, which
// canonicalize_hotkey then brings to its final form.
std::string hotkey_from_chord(std::string_view chord) {
    std::string_view first = chord.substr(0, chord.find(','));
    std::string joined;
    bool first_piece = true;
    for (auto& raw : domain::parse_hotkey_list(trim(first))) {
        std::string piece = lower_ascii(raw);
        if (piece == "alt" || piece == "option") piece = "<alt>";
        else if (piece == "ctrl") piece = "<ctrl>";
        else if (piece == "shift") piece = "<shift>";
        else if (piece == "win" || piece == "cmd" || piece == "meta" || piece == "super" || piece == "command")
            piece = "<cmd>";
        if (!first_piece) joined += '+';
        first_piece = false;
        joined += piece;
    }
    return domain::canonicalize_hotkey(joined);
}

// Leaves max_lines either absent or as a whole number that fits 32 bits, because the typed read
// comes next. Examples: 250.5 becomes 251, -5 becomes 100, 5000000000 becomes 99999, and "many" is
// removed so that the default applies.
void migrate_max_lines(nlohmann::json& logging) {
    auto it = logging.find("max_lines");
    if (it == logging.end()) return;
    const std::string old_text = json::write_compact(*it);
    if (!it->is_number()) {
        log::warn("Removed settings field '{}' with non-numeric value {}", "max_lines", old_text);
        logging.erase(it);
        return;
    }
    // An in-range whole number passes even if it is too small or too large for the setting: 50
    // stays 50 here and normalize_trigger_settings raises it to 100.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 4294967295ULL) return;
    double value = it->get<double>();
    double rounded = std::round(value);  // halves away from zero
    std::uint32_t corrected = 100;
    // Comparing as double before the cast matters, since converting a double that does not fit the
    // integer type is undefined.
    if (rounded >= 99999.0) corrected = 99999;
    else if (rounded > 100.0) corrected = static_cast<std::uint32_t>(rounded);
    *it = corrected;
    log::warn("Corrected settings field '{}' from {} to {}", "max_lines", old_text, corrected);
}

void migrate_main_trigger(nlohmann::json& trigger) {
    auto chord = trigger.find("chord");
    if (chord != trigger.end()) {
        // Copied because erase destroys the value that the iterator refers to. The old key goes in
        // every case, but an existing hotkey wins over it.
        nlohmann::json old = *chord;
        trigger.erase(chord);
        if (old.is_string() && !trigger.contains("hotkey")) {
            const std::string text = old.get<std::string>();
            std::string hotkey = hotkey_from_chord(text);
            log::info("Migrated main_trigger chord {} → hotkey {}", text, hotkey);
            trigger["hotkey"] = hotkey;
        }
    }
    auto timeout = trigger.find("second_v_timeout_ms");
    if (timeout != trigger.end() && timeout->is_number_unsigned()) {
        auto v = timeout->get<std::uint64_t>();
        // Only 1 to 199 are raised to 200; 0 and anything from 200 up stay as they are.
        if (v >= 1 && v <= 199) {
            log::warn("Clamped second_v_timeout_ms from {} to {}", v, 200);
            *timeout = 200;
        }
    }
}

}  // namespace

// Removes retired keys and converts old ones so that load_settings does not take them for unknown
// fields. Erasing a key that is not there does nothing, so current files pass through as well. A
// value that is not an object is left for the typed read to judge.
void migrate_settings_value(nlohmann::json& value) {
    if (!value.is_object()) return;
    value.erase("curated_stt_languages");
    if (auto app = value.find("app"); app != value.end() && app->is_object()) {
        app->erase("ui_decorations");
        app->erase("theme");
    }
    if (auto audio = value.find("audio"); audio != value.end() && audio->is_object()) audio->erase("echo_cancellation");
    value.erase("chat_echo_cancellation");
    value.erase("promptbar_echo_cancellation");
    if (auto logging = value.find("logging"); logging != value.end() && logging->is_object()) migrate_max_lines(*logging);
    if (auto actions = value.find("actions"); actions != value.end() && actions->is_object()) {
        if (auto trigger = actions->find("main_trigger"); trigger != actions->end() && trigger->is_object())
            migrate_main_trigger(*trigger);
    }
}

}  // namespace qvx::config
