/*
 * Brings a record that was read successfully into the ranges and spellings the program works with.
 * Values are repaired in place instead of being rejected, so one bad number does not cost the user
 * the whole file. normalize_trigger_settings first replaces non-finite floats, then clamps
 * numbers, checks sample rates and rewrites triggers and lists; normalize_ui_settings settles the
 * button radius and the theme preset. save_settings uses the float replacement alone, on its copy.
 */
#include "config/settings_normalize.hpp"

#include <algorithm>
#include <cmath>

#include "config/theme_presets.hpp"
#include "core/log.hpp"
#include "domain/hotkey_forms.hpp"

namespace qvx::config {

namespace {

// The second size to keep in step is the element count; 16000 must stay in the list because it is
// the value an unlisted audio.sample_rate falls back to.
constexpr std::array<std::uint32_t, 4> kSampleRates{16000, 24000, 32000, 48000};

bool allowed_rate(std::uint32_t rate) {
    return std::find(kSampleRates.begin(), kSampleRates.end(), rate) != kSampleRates.end();
}

// NaN compares false with both limits and would come through unchanged, so
// replace_non_finite_floats has to run first.
void clamp_f(double& v, double lo, double hi) { v = std::clamp(v, lo, hi); }

void cap(std::uint32_t& v, std::uint32_t hi) { v = std::min(v, hi); }

// An override without a value stays that way; capping does not give it one.
void cap(std::optional<std::uint32_t>& v, std::uint32_t hi) {
    if (v && *v > hi) *v = hi;
}

std::string_view trim_text(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// For log lines only: quotes inside an item are not escaped, so the text is not meant to be parsed
// again.
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += items[i];
        out += '"';
    }
    return out + "]";
}

void canonical_mouse(std::optional<std::string>& value, const char* name) {
    if (!value) return;
    std::string canonical = domain::canonicalize_mouse_trigger(*value);
    if (canonical != *value) {
        log::info("Normalized {}: '{}' -> '{}'", name, *value, canonical);
        value = std::move(canonical);
    }
}

void canonical_hotkey(std::optional<std::string>& value, const char* name) {
    if (!value) return;
    std::string canonical = domain::canonicalize_hotkey(*value);
    if (canonical != *value) {
        log::info("Normalized {}: '{}' -> '{}'", name, *value, canonical);
        value = std::move(canonical);
    }
}

// Lower-cased, trimmed, without a trailing ".exe".
std::string app_key(std::string_view name) {
    std::string key(trim_text(name));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // "Foo.EXE" and " foo " both give the key foo. A name that is just ".exe" gives an empty key.
    if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".exe") == 0) key.resize(key.size() - 4);
    return key;
}

// Reduces each entry to its bare file name, accepting both slash styles, and keeps the first
// spelling of each application. ["C:\Games\Foo.exe", "foo", "bar/"] becomes ["Foo.exe"]: the
// second has the same key and the third has nothing after the slash.
std::vector<std::string> clean_app_list(const std::vector<std::string>& apps) {
    std::vector<std::string> out;
    std::vector<std::string> keys;
    for (const auto& entry : apps) {
        std::string_view name = trim_text(entry);
        auto slash = name.find_last_of("/\\");
        if (slash != std::string_view::npos) name = name.substr(slash + 1);
        name = trim_text(name);
        if (name.empty()) continue;
        std::string key = app_key(name);
        // An empty key identifies no application, so it is not used to find duplicates.
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        out.emplace_back(name);
    }
    return out;
}

}  // namespace

void replace_non_finite_floats(SettingsSchema& s) {
    // Member initialisers are enough here, since only floats are taken from it; default_settings
    // would also look up the desktop folder.
    const SettingsSchema d;
    auto fix = [](double& v, double def) {
        if (!std::isfinite(v)) v = def;
    };
    // A new floating-point member needs a line in this list, and its own range in
    // normalize_trigger_settings if it has one.
    fix(s.app.ui_opacity, d.app.ui_opacity);
    fix(s.app.ui_opacity_full, d.app.ui_opacity_full);
    fix(s.app.ui_scale, d.app.ui_scale);
    fix(s.prompt_library_overlay_scale, d.prompt_library_overlay_scale);
    fix(s.prompt_library_overlay_opacity, d.prompt_library_overlay_opacity);
    fix(s.prompt_library_overlay_opacity_full, d.prompt_library_overlay_opacity_full);
    fix(s.result_overlay_scale, d.result_overlay_scale);
    fix(s.recording_overlay_scale, d.recording_overlay_scale);
    fix(s.recording_overlay_waveform_gain, d.recording_overlay_waveform_gain);
    fix(s.recording_overlay_opacity, d.recording_overlay_opacity);
    fix(s.recording_overlay_opacity_full, d.recording_overlay_opacity_full);
    fix(s.result_overlay_opacity, d.result_overlay_opacity);
    fix(s.result_overlay_opacity_full, d.result_overlay_opacity_full);
    fix(s.chat_overlay_scale, d.chat_overlay_scale);
    fix(s.chat_overlay_opacity, d.chat_overlay_opacity);
    fix(s.chat_overlay_opacity_full, d.chat_overlay_opacity_full);
}

// Changes the record in memory only; nothing is written back until a later save. Numbers are
// corrected silently, while changed triggers and lists are logged with their old and new values.
void normalize_trigger_settings(SettingsSchema& s) {
    replace_non_finite_floats(s);

    // An opacity of 1.7 becomes 1.0 and -0.2 becomes 0.0.
    for (double* v : {&s.app.ui_opacity, &s.app.ui_opacity_full, &s.prompt_library_overlay_opacity,
                      &s.prompt_library_overlay_opacity_full, &s.recording_overlay_opacity,
                      &s.recording_overlay_opacity_full, &s.chat_overlay_opacity, &s.chat_overlay_opacity_full,
                      &s.result_overlay_opacity, &s.result_overlay_opacity_full})
        clamp_f(*v, 0.0, 1.0);
    cap(s.app.ui_processing_ring_speed, 400);
    for (double* v : {&s.app.ui_scale, &s.prompt_library_overlay_scale, &s.result_overlay_scale,
                      &s.recording_overlay_scale})
        clamp_f(*v, 1.0, 3.0);
    clamp_f(s.recording_overlay_waveform_gain, 1.0, 6.0);
    clamp_f(s.chat_overlay_scale, 1.0, 3.0);
    cap(s.promptbar_overlay_duration_secs, 999);
    s.safety.daily_api_call_limit = std::clamp<std::uint32_t>(s.safety.daily_api_call_limit, 10, 100000);
    s.history.max_entries = std::clamp<std::uint32_t>(s.history.max_entries, 1, 999);
    s.logging.max_lines = std::clamp<std::uint32_t>(s.logging.max_lines, 100, 99999);

    // The main rate must hold something, so 44100 becomes 16000. The prompt bar and chat rates are
    // optional, so there an unlisted rate is cleared instead.
    if (!allowed_rate(s.audio.sample_rate)) s.audio.sample_rate = 16000;
    if (s.promptbar_sample_rate && !allowed_rate(*s.promptbar_sample_rate)) s.promptbar_sample_rate.reset();
    if (s.chat_sample_rate && !allowed_rate(*s.chat_sample_rate)) s.chat_sample_rate.reset();

    cap(s.audio.stt_retry_count, 5);
    cap(s.audio.stt_fallback_retry_count, 5);
    cap(s.promptbar_stt_retry_count, 5);
    cap(s.chat_stt_retry_count, 5);
    cap(s.promptbar_stt_fallback_retry_count, 5);
    cap(s.chat_stt_fallback_retry_count, 5);

    canonical_mouse(s.prompt_library_mouse_trigger, "prompt_library_mouse_trigger");
    canonical_mouse(s.chat_mouse_trigger, "chat_mouse_trigger");
    canonical_mouse(s.repaste_mouse_trigger, "repaste_mouse_trigger");
    canonical_mouse(s.pause_mouse_trigger, "pause_mouse_trigger");
    canonical_mouse(s.actions.main_trigger.mouse_trigger, "main_trigger.mouse_trigger");

    canonical_hotkey(s.prompt_library_hotkey, "prompt_library_hotkey");
    canonical_hotkey(s.chat_hotkey, "chat_hotkey");
    canonical_hotkey(s.repaste_hotkey, "repaste_hotkey");
    canonical_hotkey(s.pause_hotkey, "pause_hotkey");

    auto apps = clean_app_list(s.pause_in_apps);
    // Compared first so that a list already in its final form causes no log line.
    if (apps != s.pause_in_apps) {
        log::info("Normalized pause_in_apps: {} -> {}", list_text(s.pause_in_apps), list_text(apps));
        s.pause_in_apps = std::move(apps);
    }

    std::vector<std::string> ignored;
    for (const auto& entry : s.hotkey_conflict_ignored) {
        if (trim_text(entry).empty()) continue;
        std::string canonical = domain::canonicalize_hotkey(entry);
        // Duplicates are looked for after canonicalising, since two spellings of one hotkey can
        // look different before it. The first occurrence sets the order.
        if (std::find(ignored.begin(), ignored.end(), canonical) == ignored.end()) ignored.push_back(canonical);
    }
    if (ignored != s.hotkey_conflict_ignored) {
        log::info("Normalized hotkey_conflict_ignored: {} -> {}", list_text(s.hotkey_conflict_ignored),
                  list_text(ignored));
        s.hotkey_conflict_ignored = std::move(ignored);
    }
}

void normalize_ui_settings(SettingsSchema& s) {
    // 20 stays 20 and 21 becomes 999. This runs before the comparison below, so current_look is
    // given the adjusted radius.
    if (s.app.ui_button_radius > 20) s.app.ui_button_radius = 999;
    if (s.app.ui_theme_preset == ThemePreset::Custom) return;
    auto preset = theme_preset_table(s.app.ui_theme_preset);
    // A preset without a table is treated like one that does not match. Keeping its name would
    // claim a look that the stored colours do not have.
    if (!preset || !looks_match(*preset, current_look(s.app))) s.app.ui_theme_preset = ThemePreset::Custom;
}

}  // namespace qvx::config
