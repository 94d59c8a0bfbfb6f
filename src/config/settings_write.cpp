/*
 * Turns a SettingsSchema into JSON, in record order or with sorted keys. settings_to_ordered_json
 * builds the tree with one helper per larger group, and the small Obj builder decides what an
 * absent optional becomes. settings_to_reply_text prints that ordered tree compactly, while
 * settings_to_json_value rebuilds it as a plain JSON value whose objects sort their keys. The key
 * strings and the null-or-omit choice form the stored format, so they have to stay in step with
 * the reader.
 */
#include "config/settings_write.hpp"

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"

namespace qvx::config {

namespace {

using OJ = nlohmann::ordered_json;

// The enumerator's numeric value is the index, so the table must list its names in enumerator
// order. The lookup has no bounds check: a value cast from an out-of-range number would read past
// the array. Example: WindowMode::UsuallyTray has value 2, and entry 2 of kWindowModeNames gives
// "usually_tray".
template <std::size_t N, typename E>
std::string name_of(const std::array<std::string_view, N>& names, E value) {
    return std::string(names[static_cast<std::size_t>(value)]);
}

// Members of one object in record order, following their absence rule.
struct Obj {
    // Starts as an object rather than the default null, so a group whose members are all omitted
    // still comes out as {}.
    OJ o = OJ::object();
    // A new key is appended at the end, so the order of the calls is the order of the output.
    // Putting the same key twice replaces the value but keeps its first position.
    template <typename T>
    void put(const char* key, const T& value) { o[key] = value; }
    // Keeps the key with an explicit null. This is needed for optionals whose default is not
    // empty, because the reader gives a missing key its default and a cleared setting would come
    // back.
    template <typename T>
    void null_when_absent(const char* key, const std::optional<T>& value) {
        // Tests presence, not truth: an optional holding false or 0 is still written as false or
        // 0.
        if (value) o[key] = *value;
        else o[key] = nullptr;
    }
    // Leaves the key out entirely, so a later read sees it as missing and applies the default.
    // That round-trips only where the default is itself absent, which holds for the optionals
    // passed here as their structs declare them.
    template <typename T>
    void omit_when_absent(const char* key, const std::optional<T>& value) {
        if (value) o[key] = *value;
    }
};

// Keeps list order and duplicates. Starting from an array makes an empty list come out as []
// instead of null.
OJ languages(const std::vector<SttLanguage>& list) {
    OJ out = OJ::array();
    for (const auto& l : list) {
        // Uses the object form with code and name, one of the two forms read_stt_languages
        // accepts; the other is a [code, name] pair.
        OJ entry = OJ::object();
        entry["code"] = l.code;
        entry["name"] = l.name;
        out.push_back(std::move(entry));
    }
    return out;
}

// Calls follow the field order of AppConfig, which becomes the key order in the ordered output.
// Moving a line changes the text of a reply but not the sorted value.
OJ app_object(const AppConfig& a) {
    Obj w;
    w.put("language", a.language);
    w.put("ui_opacity", a.ui_opacity);
    w.put("ui_opacity_full", a.ui_opacity_full);
    // The enum has to pass through its name table; handed straight to put, it would be stored by
    // the JSON library as a bare number.
    w.put("ui_opacity_mode", name_of(kOpacityModeNames, a.ui_opacity_mode));
    w.put("ui_scale", a.ui_scale);
    w.put("auto_resize", a.auto_resize);
    w.put("ui_color", a.ui_color);
    w.put("ui_text_color", a.ui_text_color);
    w.put("ui_box_color", a.ui_box_color);
    w.put("ui_gradient_color_1", a.ui_gradient_color_1);
    w.put("ui_gradient_color_2", a.ui_gradient_color_2);
    w.put("ui_theme_preset", name_of(kThemePresetNames, a.ui_theme_preset));
    w.put("ui_accent_color", a.ui_accent_color);
    w.put("ui_button_color_1", a.ui_button_color_1);
    w.put("ui_button_color_2", a.ui_button_color_2);
    // Optional colours stay visible as null, so whoever receives the JSON sees the key even when
    // no colour is chosen.
    w.null_when_absent("ui_button_text_color", a.ui_button_text_color);
    w.put("ui_button_radius", a.ui_button_radius);
    w.null_when_absent("ui_hotkey_badge_color", a.ui_hotkey_badge_color);
    w.null_when_absent("ui_hotkey_badge_text_color", a.ui_hotkey_badge_text_color);
    w.null_when_absent("ui_card_color", a.ui_card_color);
    w.put("ui_font", name_of(kUiFontNames, a.ui_font));
    w.put("ui_processing_ring_style", name_of(kProcessingRingStyleNames, a.ui_processing_ring_style));
    w.null_when_absent("ui_processing_ring_color", a.ui_processing_ring_color);
    w.put("ui_processing_ring_speed", a.ui_processing_ring_speed);
    w.put("window_mode", name_of(kWindowModeNames, a.window_mode));
    w.put("close_on_x", a.close_on_x);
    w.put("show_help_button", a.show_help_button);
    w.put("autostart", a.autostart);
    w.put("auto_update", a.auto_update);
    w.put("unattended_update", a.unattended_update);
    // From here absent values drop their key. The integers of clipboard_auto_clear_seconds are not
    // optional and are written even at 0.
    w.omit_when_absent("skipped_update_version", a.skipped_update_version);
    w.omit_when_absent("last_update_check", a.last_update_check);
    w.omit_when_absent("default_save_folder", a.default_save_folder);
    w.put("clipboard_auto_clear_seconds", a.clipboard_auto_clear_seconds);
    // Each axis is decided alone: window_x = 0 with window_y absent writes "window_x": 0 and no
    // window_y key.
    w.omit_when_absent("window_x", a.window_x);
    w.omit_when_absent("window_y", a.window_y);
    // The explicit move matters: w.o is a member of a local, not a local itself, so a plain return
    // would deep-copy the whole tree.
    return std::move(w.o);
}

// Builds the inner object first and then nests it, as put copies the value it is given. Anything
// added to t after the put into w would not reach the result.
OJ actions_object(const ActionsConfig& a) {
    Obj t;
    t.put("hotkey", a.main_trigger.hotkey);
    t.put("double_tap", a.main_trigger.double_tap);
    t.put("second_v_timeout_ms", a.main_trigger.second_v_timeout_ms);
    t.omit_when_absent("mouse_trigger", a.main_trigger.mouse_trigger);
    Obj w;
    w.put("main_trigger", t.o);
    return std::move(w.o);
}

// With all ids absent this returns {}, so the routing_defaults key is still present in the output.
OJ routing_object(const RoutingDefaults& r) {
    Obj w;
    w.omit_when_absent("default_stt_connection_id", r.default_stt_connection_id);
    w.omit_when_absent("default_llm_connection_id", r.default_llm_connection_id);
    w.omit_when_absent("default_vision_connection_id", r.default_vision_connection_id);
    w.omit_when_absent("default_tts_connection_id", r.default_tts_connection_id);
    w.omit_when_absent("default_sts_connection_id", r.default_sts_connection_id);
    return std::move(w.o);
}

// The limits are written whether or not the feature is enabled, which lets them survive being
// switched off.
OJ history_object(const HistoryConfig& h) {
    Obj w;
    w.put("enabled", h.enabled);
    w.put("max_entries", h.max_entries);
    w.put("clipboard_history_enabled", h.clipboard_history_enabled);
    w.put("full_text_max_chars", h.full_text_max_chars);
    return std::move(w.o);
}

// A fallback model and its retry count are omitted independently, so the JSON may carry one
// without the other. The two plain switches after them are always written.
OJ audio_object(const AudioConfig& a) {
    Obj w;
    w.put("sample_rate", a.sample_rate);
    w.put("noise_suppression", a.noise_suppression);
    w.put("auto_gain_control", a.auto_gain_control);
    w.put("stt_retry_count", a.stt_retry_count);
    w.put("stt_unwrap_json", a.stt_unwrap_json);
    w.omit_when_absent("stt_fallback_model", a.stt_fallback_model);
    w.omit_when_absent("stt_fallback_retry_count", a.stt_fallback_retry_count);
    w.put("stt_filter_cjk_hallucinations", a.stt_filter_cjk_hallucinations);
    w.put("stt_background_transcription", a.stt_background_transcription);
    return std::move(w.o);
}

OJ logging_object(const LoggingConfig& l) {
    Obj w;
    w.put("enabled", l.enabled);
    w.put("max_lines", l.max_lines);
    w.put("debug", l.debug);
    return std::move(w.o);
}

// Rebuilds the tree bottom-up in the library's default JSON type, whose objects keep their keys
// sorted. At the top level, for example, "actions" and "app" then come before "schema_version",
// which the ordered form puts first. Recursion depth follows the nesting of the settings, which is
// shallow.
nlohmann::json sorted(const OJ& v) {
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
        return out;
    }
    if (v.is_array()) {
        // Only object keys are sorted; array elements keep their positions, since the order of
        // languages or app names is part of the value.
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(sorted(e));
        return out;
    }
    // Scalars are copied out by their stored kind, so an unsigned number stays unsigned and a
    // double such as 1.0 stays a floating-point number instead of turning into the integer 1.
    switch (v.type()) {
        case nlohmann::detail::value_t::boolean: return v.get<bool>();
        case nlohmann::detail::value_t::number_unsigned: return v.get<std::uint64_t>();
        case nlohmann::detail::value_t::number_integer: return v.get<std::int64_t>();
        case nlohmann::detail::value_t::number_float: return v.get<double>();
        case nlohmann::detail::value_t::string: return v.get<std::string>();
        // Carries over the nulls that null_when_absent wrote; a cleared hotkey must stay null here
        // and not vanish.
        default: return nullptr;
    }
}

}  // namespace

// Assembles the whole record in its declared order, nested groups first and then the flat fields.
// read_only is left out, so that flag does not travel with the JSON. Exceptions raised while
// building pass through to the caller.
OJ settings_to_ordered_json(const SettingsSchema& s) {
    Obj w;
    w.put("schema_version", s.schema_version);
    w.put("app", app_object(s.app));
    w.put("actions", actions_object(s.actions));
    w.put("routing_defaults", routing_object(s.routing_defaults));
    w.put("history", history_object(s.history));
    // A fixed empty object, since PrivacyConfig has no fields; s.privacy is not consulted.
    w.put("privacy", OJ::object());
    w.put("audio", audio_object(s.audio));
    w.put("logging", logging_object(s.logging));
    {
        // The scope keeps this short-lived builder from being mixed up with w; its object is
        // copied into w before the scope ends.
        Obj safety;
        safety.put("daily_api_call_limit", s.safety.daily_api_call_limit);
        w.put("safety", safety.o);
    }
    w.put("default_action_prompt", s.default_action_prompt);
    w.put("show_qp_image", s.show_qp_image);
    w.put("show_qp_text_language", s.show_qp_text_language);
    w.put("show_qp_text_general", s.show_qp_text_general);
    w.put("show_qp_audio", s.show_qp_audio);
    w.put("prompt_library_show_quick_prompts", s.prompt_library_show_quick_prompts);
    w.put("prompt_library_show_action_prompts", s.prompt_library_show_action_prompts);
    w.put("prompt_library_show_user_prompts", s.prompt_library_show_user_prompts);
    w.put("prompt_library_show_connection_prompts", s.prompt_library_show_connection_prompts);
    // Null is required here because the field defaults to a real hotkey: a user who cleared it
    // would otherwise get it back on the next read.
    w.null_when_absent("prompt_library_hotkey", s.prompt_library_hotkey);
    w.put("prompt_library_hotkey_double_tap", s.prompt_library_hotkey_double_tap);
    w.null_when_absent("prompt_library_mouse_trigger", s.prompt_library_mouse_trigger);
    w.put("prompt_library_overlay_show_edit_delete", s.prompt_library_overlay_show_edit_delete);

    w.put("prompt_library_overlay_scale", s.prompt_library_overlay_scale);
    w.put("prompt_library_overlay_opacity", s.prompt_library_overlay_opacity);
    w.put("prompt_library_overlay_opacity_full", s.prompt_library_overlay_opacity_full);
    // The four overlay opacity modes share one name table with the app's own mode, so a change to
    // that table affects all five keys.
    w.put("prompt_library_overlay_opacity_mode", name_of(kOpacityModeNames, s.prompt_library_overlay_opacity_mode));
    w.put("result_overlay_scale", s.result_overlay_scale);
    w.put("recording_overlay_scale", s.recording_overlay_scale);
    w.put("recording_overlay_waveform_gain", s.recording_overlay_waveform_gain);
    w.put("recording_overlay_opacity", s.recording_overlay_opacity);
    w.put("recording_overlay_opacity_full", s.recording_overlay_opacity_full);
    w.put("recording_overlay_opacity_mode", name_of(kOpacityModeNames, s.recording_overlay_opacity_mode));
    w.put("result_overlay_opacity", s.result_overlay_opacity);
    w.put("result_overlay_opacity_full", s.result_overlay_opacity_full);
    w.put("result_overlay_opacity_mode", name_of(kOpacityModeNames, s.result_overlay_opacity_mode));
    // The overlay colours are omitted when absent, unlike the app's optional colours, which are
    // written as null. Code reading this JSON must expect both forms.
    w.omit_when_absent("prompt_library_overlay_bg_color", s.prompt_library_overlay_bg_color);
    w.omit_when_absent("prompt_library_overlay_text_color", s.prompt_library_overlay_text_color);
    w.omit_when_absent("prompt_library_overlay_box_color", s.prompt_library_overlay_box_color);
    w.omit_when_absent("result_overlay_bg_color", s.result_overlay_bg_color);
    w.omit_when_absent("result_overlay_text_color", s.result_overlay_text_color);
    w.omit_when_absent("result_overlay_box_color", s.result_overlay_box_color);
    w.omit_when_absent("recording_overlay_bg_color", s.recording_overlay_bg_color);
    w.omit_when_absent("recording_overlay_text_color", s.recording_overlay_text_color);
    w.omit_when_absent("recording_overlay_box_color", s.recording_overlay_box_color);
    w.put("chat_overlay_scale", s.chat_overlay_scale);
    w.put("chat_overlay_opacity", s.chat_overlay_opacity);
    w.put("chat_overlay_opacity_full", s.chat_overlay_opacity_full);
    w.put("chat_overlay_opacity_mode", name_of(kOpacityModeNames, s.chat_overlay_opacity_mode));
    w.omit_when_absent("chat_overlay_bg_color", s.chat_overlay_bg_color);
    w.omit_when_absent("chat_overlay_text_color", s.chat_overlay_text_color);
    w.omit_when_absent("chat_overlay_box_color", s.chat_overlay_box_color);

    w.omit_when_absent("chat_llm_connection_id", s.chat_llm_connection_id);
    w.omit_when_absent("chat_stt_connection_id", s.chat_stt_connection_id);
    w.null_when_absent("chat_hotkey", s.chat_hotkey);
    w.put("chat_hotkey_double_tap", s.chat_hotkey_double_tap);
    // Omitted when absent, although chat_hotkey just above is written as null. Both default to
    // absent, so either form reads back as no trigger.
    w.omit_when_absent("chat_mouse_trigger", s.chat_mouse_trigger);
    // Both repaste triggers have non-empty defaults, so clearing either one has to leave an
    // explicit null behind.
    w.null_when_absent("repaste_hotkey", s.repaste_hotkey);
    w.put("repaste_hotkey_double_tap", s.repaste_hotkey_double_tap);
    w.null_when_absent("repaste_mouse_trigger", s.repaste_mouse_trigger);
    w.null_when_absent("pause_hotkey", s.pause_hotkey);
    w.put("pause_hotkey_double_tap", s.pause_hotkey_double_tap);
    w.omit_when_absent("pause_mouse_trigger", s.pause_mouse_trigger);
    w.put("pause_in_fullscreen", s.pause_in_fullscreen);
    // A vector of strings becomes a JSON array directly; an empty list is written as [] and the
    // key stays.
    w.put("pause_in_apps", s.pause_in_apps);
    w.put("pause_in_apps_enabled", s.pause_in_apps_enabled);
    w.put("chat_persist_history", s.chat_persist_history);
    w.omit_when_absent("chat_preferred_microphone_id", s.chat_preferred_microphone_id);
    w.omit_when_absent("chat_sample_rate", s.chat_sample_rate);
    // A stored false is written, and only a missing choice drops the key. This keeps "off for
    // chat" distinct from "not set for chat"; the promptbar_ group below works the same way.
    w.omit_when_absent("chat_noise_suppression", s.chat_noise_suppression);
    w.omit_when_absent("chat_auto_gain_control", s.chat_auto_gain_control);
    w.omit_when_absent("chat_stt_retry_count", s.chat_stt_retry_count);
    w.omit_when_absent("chat_stt_unwrap_json", s.chat_stt_unwrap_json);
    w.omit_when_absent("chat_stt_fallback_model", s.chat_stt_fallback_model);
    w.omit_when_absent("chat_stt_fallback_retry_count", s.chat_stt_fallback_retry_count);

    w.put("hotkey_mode", name_of(kHotkeyModeNames, s.hotkey_mode));
    w.put("hotkey_conflict_ignored", s.hotkey_conflict_ignored);
    // This table and the next one come from the domain headers, so the enumerators and names that
    // have to match are maintained there.
    w.put("promptbar_clipboard_mode", name_of(domain::kClipboardModeNames, s.promptbar_clipboard_mode));
    w.put("promptbar_execution_mode", name_of(domain::kHotkeyExecutionModeNames, s.promptbar_execution_mode));
    w.put("promptbar_overlay_mode", name_of(kPromptbarOverlayModeNames, s.promptbar_overlay_mode));
    w.put("promptbar_overlay_position", name_of(kPromptbarOverlayPositionNames, s.promptbar_overlay_position));
    w.put("promptbar_overlay_duration_secs", s.promptbar_overlay_duration_secs);
    w.put("promptbar_overlay_display_type", name_of(kPromptbarDisplayTypeNames, s.promptbar_overlay_display_type));
    w.put("promptbar_overlay_timer_style", name_of(kTimerStyleNames, s.promptbar_overlay_timer_style));
    w.omit_when_absent("promptbar_llm_connection_id", s.promptbar_llm_connection_id);
    w.omit_when_absent("promptbar_stt_connection_id", s.promptbar_stt_connection_id);
    w.omit_when_absent("promptbar_chained_action_id", s.promptbar_chained_action_id);
    w.put("promptbar_auto_enter", s.promptbar_auto_enter);
    w.omit_when_absent("promptbar_preferred_microphone_id", s.promptbar_preferred_microphone_id);
    w.omit_when_absent("promptbar_sample_rate", s.promptbar_sample_rate);
    w.omit_when_absent("promptbar_noise_suppression", s.promptbar_noise_suppression);
    w.omit_when_absent("promptbar_auto_gain_control", s.promptbar_auto_gain_control);
    w.omit_when_absent("promptbar_stt_retry_count", s.promptbar_stt_retry_count);
    w.omit_when_absent("promptbar_stt_unwrap_json", s.promptbar_stt_unwrap_json);
    w.omit_when_absent("promptbar_stt_fallback_model", s.promptbar_stt_fallback_model);
    w.omit_when_absent("promptbar_stt_fallback_retry_count", s.promptbar_stt_fallback_retry_count);

    w.put("stt_languages", languages(s.stt_languages));
    w.put("stt_output_language", s.stt_output_language);
    w.omit_when_absent("preferred_microphone_id", s.preferred_microphone_id);
    // Writes whatever list the record holds at this moment, with [] for an empty one. The reader
    // does not accept this key, so its content is not restored from here.
    w.put("curated_stt_languages", languages(s.curated_stt_languages));
    w.put("setup_wizard_dismissed", s.setup_wizard_dismissed);
    w.put("post_wizard_tour_pending", s.post_wizard_tour_pending);
    w.omit_when_absent("whisper_installed_model", s.whisper_installed_model);
    w.omit_when_absent("whisper_server_variant", s.whisper_server_variant);
    // Written out by hand because omit_when_absent would pass the enum itself to the library,
    // which stores it as a number. With the name lookup, Cuda is written as "cuda" instead of 1.
    // The presence test must come first, as the optional is dereferenced in the call.
    if (s.whisper_gpu_failed_variant)
        w.put("whisper_gpu_failed_variant", name_of(kWhisperServerVariantNames, *s.whisper_gpu_failed_variant));
    w.put("whisper_auto_start", s.whisper_auto_start);
    w.omit_when_absent("whisper_local_connection_id", s.whisper_local_connection_id);
    return std::move(w.o);
}

// Gives the sorted form and reports a std::exception thrown during the build as a failed Result
// carrying its text, so callers test the result instead of catching.
Result<nlohmann::json> settings_to_json_value(const SettingsSchema& settings) {
    try {
        // The ordered tree is a temporary that sorted only reads; the returned value is a separate
        // copy and shares nothing with it or with the record.
        return sorted(settings_to_ordered_json(settings));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Keeps record order, so schema_version comes first in the text. Unlike settings_to_json_value it
// has no error channel: an exception raised here reaches the caller.
std::string settings_to_reply_text(const SettingsSchema& settings) {
    return json::write_compact(settings_to_ordered_json(settings));
}

}  // namespace qvx::config
