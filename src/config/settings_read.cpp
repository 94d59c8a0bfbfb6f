/*
 * Turns a parsed JSON tree into a SettingsSchema through tables that tie each key to a member and,
 * where needed, to a special reader. deserialize_settings starts from the factory record and lets
 * read_struct work through the top-level table; section types come back into this code through
 * their Codec::read, which uses the section's own table. An error travels up as a failed Result
 * and no partly filled record is returned. Ranges and spellings are not settled here: that is the
 * work of the normalising step that load_settings runs afterwards.
 */
#include "config/settings_read.hpp"

namespace qvx::config {

namespace {

using json::EnumStyle;
using json::Node;
using json::Reader;

// Converts between enum values and positions in names, so both must be in the same order and start
// at 0: position 2 becomes the enumerator with value 2. Reordering one without the other would
// silently read a different setting. What happens to an unmatched name depends on style and is
// decided in read_variant, which also receives the fallback as a position.
template <typename E, std::size_t N>
Result<E> read_enum(const Reader& r, const Node& n, const std::array<std::string_view, N>& names, EnumStyle style,
                    E fallback) {
    auto index = json::read_variant(r, n, names, style, static_cast<std::size_t>(fallback));
    if (!index) return fail(std::move(index.error()));
    return static_cast<E>(*index);
}

// Small named functions like this one exist per enum because field_with takes the reader as a
// template argument, which leaves no place to pass a name table, a style or a fallback at run
// time.
Result<OpacityMode> read_opacity_mode(const Reader& r, const Node& n) {
    return read_enum(r, n, kOpacityModeNames, EnumStyle::Strict, OpacityMode::Background);
}
Result<WindowMode> read_window_mode(const Reader& r, const Node& n) {
    return read_enum(r, n, kWindowModeNames, EnumStyle::Strict, WindowMode::AlwaysTray);
}
Result<HotkeyMode> read_hotkey_mode(const Reader& r, const Node& n) {
    return read_enum(r, n, kHotkeyModeNames, EnumStyle::Strict, HotkeyMode::Passive);
}
// The name table comes from the domain namespace, so a change to the names there also changes what
// this setting accepts.
Result<ClipboardMode> read_clipboard_mode(const Reader& r, const Node& n) {
    return read_enum(r, n, domain::kClipboardModeNames, EnumStyle::Strict, ClipboardMode::Merge);
}
// Null is a real value for this setting and means that no variant is recorded. It is handled
// before read_enum, whose result type cannot express it.
Result<std::optional<WhisperServerVariant>> read_whisper_variant(const Reader& r, const Node& n) {
    if (n.is_null()) return std::optional<WhisperServerVariant>();
    // The Cpu fallback is handed to read_enum because it requires one; the null case has already
    // returned above.
    auto v = read_enum(r, n, kWhisperServerVariantNames, EnumStyle::Strict, WhisperServerVariant::Cpu);
    if (!v) return fail(std::move(v.error()));
    return std::optional<WhisperServerVariant>(*v);
}
// Read with a different style from the modes above. Whatever preset results, normalize_ui_settings
// later compares it with the stored look and may still change it to Custom.
Result<ThemePreset> read_theme_preset(const Reader& r, const Node& n) {
    return read_enum(r, n, kThemePresetNames, EnumStyle::LenientName, ThemePreset::Custom);
}
Result<UiFont> read_ui_font(const Reader& r, const Node& n) {
    return read_enum(r, n, kUiFontNames, EnumStyle::LenientName, UiFont::System);
}
Result<ProcessingRingStyle> read_ring_style(const Reader& r, const Node& n) {
    return read_enum(r, n, kProcessingRingStyleNames, EnumStyle::LenientName, ProcessingRingStyle::Accent);
}
// This reader and the four after it use the third style, LenientValue. The style belongs to the
// setting, so a new enum reader should be given one deliberately instead of copying its
// neighbour's.
Result<HotkeyExecutionMode> read_execution_mode(const Reader& r, const Node& n) {
    return read_enum(r, n, domain::kHotkeyExecutionModeNames, EnumStyle::LenientValue, HotkeyExecutionMode::Paste);
}
Result<PromptbarOverlayMode> read_overlay_mode(const Reader& r, const Node& n) {
    return read_enum(r, n, kPromptbarOverlayModeNames, EnumStyle::LenientValue, PromptbarOverlayMode::Button);
}
Result<PromptbarOverlayPosition> read_overlay_position(const Reader& r, const Node& n) {
    return read_enum(r, n, kPromptbarOverlayPositionNames, EnumStyle::LenientValue, PromptbarOverlayPosition::Cursor);
}
Result<PromptbarDisplayType> read_display_type(const Reader& r, const Node& n) {
    return read_enum(r, n, kPromptbarDisplayTypeNames, EnumStyle::LenientValue, PromptbarDisplayType::Popup);
}
Result<TimerStyle> read_timer_style(const Reader& r, const Node& n) {
    return read_enum(r, n, kTimerStyleNames, EnumStyle::LenientValue, TimerStyle::Countdown);
}

using A = AppConfig;
// Keys of the app section. The array size must equal the number of entries: too many do not
// compile, while too few do not cause an error by count and would leave value-initialised entries
// at the end. No ranges are stated here, so an opacity of 1.7 is brought down to 1.0 by
// normalize_trigger_settings, not by this table.
constexpr std::array<json::Field<A>, 36> kAppFields{
    json::field<&A::language>("language"),
    json::field<&A::ui_opacity>("ui_opacity"),
    json::field<&A::ui_opacity_full>("ui_opacity_full"),
    json::field_with<&A::ui_opacity_mode, &read_opacity_mode>("ui_opacity_mode"),
    json::field<&A::ui_scale>("ui_scale"),
    json::field<&A::auto_resize>("auto_resize"),
    json::field<&A::ui_color>("ui_color"),
    json::field<&A::ui_text_color>("ui_text_color"),
    json::field<&A::ui_box_color>("ui_box_color"),
    json::field<&A::ui_gradient_color_1>("ui_gradient_color_1"),
    json::field<&A::ui_gradient_color_2>("ui_gradient_color_2"),
    json::field_with<&A::ui_theme_preset, &read_theme_preset>("ui_theme_preset"),
    json::field<&A::ui_accent_color>("ui_accent_color"),
    json::field<&A::ui_button_color_1>("ui_button_color_1"),
    json::field<&A::ui_button_color_2>("ui_button_color_2"),
    json::field<&A::ui_button_text_color>("ui_button_text_color"),
    json::field<&A::ui_button_radius>("ui_button_radius"),
    json::field<&A::ui_hotkey_badge_color>("ui_hotkey_badge_color"),
    json::field<&A::ui_hotkey_badge_text_color>("ui_hotkey_badge_text_color"),
    json::field<&A::ui_card_color>("ui_card_color"),
    json::field_with<&A::ui_font, &read_ui_font>("ui_font"),
    json::field_with<&A::ui_processing_ring_style, &read_ring_style>("ui_processing_ring_style"),
    json::field<&A::ui_processing_ring_color>("ui_processing_ring_color"),
    json::field<&A::ui_processing_ring_speed>("ui_processing_ring_speed"),
    json::field_with<&A::window_mode, &read_window_mode>("window_mode"),
    json::field<&A::close_on_x>("close_on_x"),
    json::field<&A::show_help_button>("show_help_button"),
    json::field<&A::autostart>("autostart"),
    json::field<&A::auto_update>("auto_update"),
    json::field<&A::unattended_update>("unattended_update"),
    json::field<&A::skipped_update_version>("skipped_update_version"),
    json::field<&A::last_update_check>("last_update_check"),
    json::field<&A::default_save_folder>("default_save_folder"),
    json::field<&A::clipboard_auto_clear_seconds>("clipboard_auto_clear_seconds"),
    json::field<&A::window_x>("window_x"),
    json::field<&A::window_y>("window_y"),
};

using MT = MainTriggerConfig;
// The hotkey entry also names the older key "chord". When load_settings is the caller,
// migrate_main_trigger has already removed that key and converted its text, so this table then
// sees only "hotkey".
constexpr std::array<json::Field<MT>, 4> kMainTriggerFields{
    json::field<&MT::hotkey>("hotkey", false, "chord"),
    json::field<&MT::double_tap>("double_tap"),
    json::field<&MT::second_v_timeout_ms>("second_v_timeout_ms"),
    json::field<&MT::mouse_trigger>("mouse_trigger"),
};

// A section within a section: reading main_trigger leads to Codec<MainTriggerConfig>, which starts
// again from that type's own defaults.
constexpr std::array<json::Field<ActionsConfig>, 1> kActionsFields{
    json::field<&ActionsConfig::main_trigger>("main_trigger"),
};

using RD = RoutingDefaults;
// These hold connection ids as plain values. Nothing in the reading or normalising code checks
// that an id refers to an existing connection.
constexpr std::array<json::Field<RD>, 5> kRoutingFields{
    json::field<&RD::default_stt_connection_id>("default_stt_connection_id"),
    json::field<&RD::default_llm_connection_id>("default_llm_connection_id"),
    json::field<&RD::default_vision_connection_id>("default_vision_connection_id"),
    json::field<&RD::default_tts_connection_id>("default_tts_connection_id"),
    json::field<&RD::default_sts_connection_id>("default_sts_connection_id"),
};

using H = HistoryConfig;
// max_entries is brought into 1 to 999 after the read, so a stored 0 becomes 1. The other members
// of this section are not altered by the normalising step.
constexpr std::array<json::Field<H>, 4> kHistoryFields{
    json::field<&H::enabled>("enabled"),
    json::field<&H::max_entries>("max_entries"),
    json::field<&H::clipboard_history_enabled>("clipboard_history_enabled"),
    json::field<&H::full_text_max_chars>("full_text_max_chars"),
};

// An empty table keeps the privacy section a known key that goes through the same path as the
// others. A first setting would need an entry here and the size raised to 1.
constexpr std::array<json::Field<PrivacyConfig>, 0> kPrivacyFields{};

using AU = AudioConfig;
// The main audio settings. Chat and prompt bar have their own counterparts, which sit at the top
// level with chat_ and promptbar_ prefixes, so a setting added here does not reach them by itself.
// After reading, both retry counts are capped at 5.
constexpr std::array<json::Field<AU>, 9> kAudioFields{
    json::field<&AU::sample_rate>("sample_rate"),
    json::field<&AU::noise_suppression>("noise_suppression"),
    json::field<&AU::auto_gain_control>("auto_gain_control"),
    json::field<&AU::stt_retry_count>("stt_retry_count"),
    json::field<&AU::stt_unwrap_json>("stt_unwrap_json"),
    json::field<&AU::stt_fallback_model>("stt_fallback_model"),
    json::field<&AU::stt_fallback_retry_count>("stt_fallback_retry_count"),
    json::field<&AU::stt_filter_cjk_hallucinations>("stt_filter_cjk_hallucinations"),
    json::field<&AU::stt_background_transcription>("stt_background_transcription"),
};

using L = LoggingConfig;
// On the load path max_lines arrives either as a 32-bit whole number or not at all, thanks to
// migrate_max_lines. It is limited to 100 to 99999 only after this read.
constexpr std::array<json::Field<L>, 3> kLoggingFields{
    json::field<&L::enabled>("enabled"),
    json::field<&L::max_lines>("max_lines"),
    json::field<&L::debug>("debug"),
};

// The limit is brought into 10 to 100000 afterwards, so a stored 0 ends up as 10 and does not
// switch the limit off.
constexpr std::array<json::Field<SafetyConfig>, 1> kSafetyFields{
    json::field<&SafetyConfig::daily_api_call_limit>("daily_api_call_limit"),
};

using S = SettingsSchema;
// Top-level keys, both whole sections and single settings. A new setting needs an entry here to be
// filled from the file, and the array size must grow with it. curated_stt_languages and read_only
// are left out on purpose of the load path: load_settings sets both itself, whatever the file
// holds.
const std::array<json::Field<S>, 105> kTopFields{
    json::field<&S::schema_version>("schema_version"),
    json::field<&S::app>("app"),
    json::field<&S::actions>("actions"),
    json::field<&S::routing_defaults>("routing_defaults"),
    json::field<&S::history>("history"),
    json::field<&S::privacy>("privacy"),
    json::field<&S::audio>("audio"),
    json::field<&S::logging>("logging"),
    json::field<&S::safety>("safety"),
    json::field<&S::default_action_prompt>("default_action_prompt"),
    json::field<&S::show_qp_image>("show_qp_image"),
    json::field<&S::show_qp_text_language>("show_qp_text_language"),
    json::field<&S::show_qp_text_general>("show_qp_text_general"),
    json::field<&S::show_qp_audio>("show_qp_audio"),
    json::field<&S::prompt_library_show_quick_prompts>("prompt_library_show_quick_prompts"),
    json::field<&S::prompt_library_show_action_prompts>("prompt_library_show_action_prompts"),
    json::field<&S::prompt_library_show_user_prompts>("prompt_library_show_user_prompts"),
    json::field<&S::prompt_library_show_connection_prompts>("prompt_library_show_connection_prompts"),
    json::field<&S::prompt_library_hotkey>("prompt_library_hotkey"),
    json::field<&S::prompt_library_hotkey_double_tap>("prompt_library_hotkey_double_tap"),
    json::field<&S::prompt_library_mouse_trigger>("prompt_library_mouse_trigger"),
    json::field<&S::prompt_library_overlay_show_edit_delete>("prompt_library_overlay_show_edit_delete"),
    json::field<&S::prompt_library_overlay_scale>("prompt_library_overlay_scale"),
    json::field<&S::prompt_library_overlay_opacity>("prompt_library_overlay_opacity"),
    json::field<&S::prompt_library_overlay_opacity_full>("prompt_library_overlay_opacity_full"),
    json::field_with<&S::prompt_library_overlay_opacity_mode, &read_opacity_mode>("prompt_library_overlay_opacity_mode"),
    json::field<&S::result_overlay_scale>("result_overlay_scale"),
    json::field<&S::recording_overlay_scale>("recording_overlay_scale"),
    json::field<&S::recording_overlay_waveform_gain>("recording_overlay_waveform_gain"),
    json::field<&S::recording_overlay_opacity>("recording_overlay_opacity"),
    json::field<&S::recording_overlay_opacity_full>("recording_overlay_opacity_full"),
    json::field_with<&S::recording_overlay_opacity_mode, &read_opacity_mode>("recording_overlay_opacity_mode"),
    json::field<&S::result_overlay_opacity>("result_overlay_opacity"),
    json::field<&S::result_overlay_opacity_full>("result_overlay_opacity_full"),
    json::field_with<&S::result_overlay_opacity_mode, &read_opacity_mode>("result_overlay_opacity_mode"),
    json::field<&S::prompt_library_overlay_bg_color>("prompt_library_overlay_bg_color"),
    json::field<&S::prompt_library_overlay_text_color>("prompt_library_overlay_text_color"),
    json::field<&S::prompt_library_overlay_box_color>("prompt_library_overlay_box_color"),
    json::field<&S::result_overlay_bg_color>("result_overlay_bg_color"),
    json::field<&S::result_overlay_text_color>("result_overlay_text_color"),
    json::field<&S::result_overlay_box_color>("result_overlay_box_color"),
    json::field<&S::recording_overlay_bg_color>("recording_overlay_bg_color"),
    json::field<&S::recording_overlay_text_color>("recording_overlay_text_color"),
    json::field<&S::recording_overlay_box_color>("recording_overlay_box_color"),
    json::field<&S::chat_overlay_scale>("chat_overlay_scale"),
    json::field<&S::chat_overlay_opacity>("chat_overlay_opacity"),
    json::field<&S::chat_overlay_opacity_full>("chat_overlay_opacity_full"),
    json::field_with<&S::chat_overlay_opacity_mode, &read_opacity_mode>("chat_overlay_opacity_mode"),
    json::field<&S::chat_overlay_bg_color>("chat_overlay_bg_color"),
    json::field<&S::chat_overlay_text_color>("chat_overlay_text_color"),
    json::field<&S::chat_overlay_box_color>("chat_overlay_box_color"),
    json::field<&S::chat_llm_connection_id>("chat_llm_connection_id"),
    json::field<&S::chat_stt_connection_id>("chat_stt_connection_id"),
    json::field<&S::chat_hotkey>("chat_hotkey"),
    json::field<&S::chat_hotkey_double_tap>("chat_hotkey_double_tap"),
    json::field<&S::chat_mouse_trigger>("chat_mouse_trigger"),
    json::field<&S::repaste_hotkey>("repaste_hotkey"),
    json::field<&S::repaste_hotkey_double_tap>("repaste_hotkey_double_tap"),
    json::field<&S::repaste_mouse_trigger>("repaste_mouse_trigger"),
    json::field<&S::pause_hotkey>("pause_hotkey"),
    json::field<&S::pause_hotkey_double_tap>("pause_hotkey_double_tap"),
    json::field<&S::pause_mouse_trigger>("pause_mouse_trigger"),
    json::field<&S::pause_in_fullscreen>("pause_in_fullscreen"),
    json::field<&S::pause_in_apps>("pause_in_apps"),
    json::field<&S::pause_in_apps_enabled>("pause_in_apps_enabled"),
    json::field<&S::chat_persist_history>("chat_persist_history"),
    json::field<&S::chat_preferred_microphone_id>("chat_preferred_microphone_id"),
    json::field<&S::chat_sample_rate>("chat_sample_rate"),
    json::field<&S::chat_noise_suppression>("chat_noise_suppression"),
    json::field<&S::chat_auto_gain_control>("chat_auto_gain_control"),
    json::field<&S::chat_stt_retry_count>("chat_stt_retry_count"),
    json::field<&S::chat_stt_unwrap_json>("chat_stt_unwrap_json"),
    json::field<&S::chat_stt_fallback_model>("chat_stt_fallback_model"),
    json::field<&S::chat_stt_fallback_retry_count>("chat_stt_fallback_retry_count"),
    json::field_with<&S::hotkey_mode, &read_hotkey_mode>("hotkey_mode"),
    json::field<&S::hotkey_conflict_ignored>("hotkey_conflict_ignored"),
    json::field_with<&S::promptbar_clipboard_mode, &read_clipboard_mode>("promptbar_clipboard_mode"),
    json::field_with<&S::promptbar_execution_mode, &read_execution_mode>("promptbar_execution_mode"),
    json::field_with<&S::promptbar_overlay_mode, &read_overlay_mode>("promptbar_overlay_mode"),
    json::field_with<&S::promptbar_overlay_position, &read_overlay_position>("promptbar_overlay_position"),
    json::field<&S::promptbar_overlay_duration_secs>("promptbar_overlay_duration_secs"),
    json::field_with<&S::promptbar_overlay_display_type, &read_display_type>("promptbar_overlay_display_type"),
    json::field_with<&S::promptbar_overlay_timer_style, &read_timer_style>("promptbar_overlay_timer_style"),
    json::field<&S::promptbar_llm_connection_id>("promptbar_llm_connection_id"),
    json::field<&S::promptbar_stt_connection_id>("promptbar_stt_connection_id"),
    json::field<&S::promptbar_chained_action_id>("promptbar_chained_action_id"),
    json::field<&S::promptbar_auto_enter>("promptbar_auto_enter"),
    json::field<&S::promptbar_preferred_microphone_id>("promptbar_preferred_microphone_id"),
    json::field<&S::promptbar_sample_rate>("promptbar_sample_rate"),
    json::field<&S::promptbar_noise_suppression>("promptbar_noise_suppression"),
    json::field<&S::promptbar_auto_gain_control>("promptbar_auto_gain_control"),
    json::field<&S::promptbar_stt_retry_count>("promptbar_stt_retry_count"),
    json::field<&S::promptbar_stt_unwrap_json>("promptbar_stt_unwrap_json"),
    json::field<&S::promptbar_stt_fallback_model>("promptbar_stt_fallback_model"),
    json::field<&S::promptbar_stt_fallback_retry_count>("promptbar_stt_fallback_retry_count"),
    json::field_with<&S::stt_languages, &read_stt_languages>("stt_languages"),
    json::field<&S::stt_output_language>("stt_output_language"),
    json::field<&S::preferred_microphone_id>("preferred_microphone_id"),
    json::field<&S::setup_wizard_dismissed>("setup_wizard_dismissed"),
    json::field<&S::post_wizard_tour_pending>("post_wizard_tour_pending"),
    json::field<&S::whisper_installed_model>("whisper_installed_model"),
    json::field<&S::whisper_server_variant>("whisper_server_variant"),
    json::field_with<&S::whisper_gpu_failed_variant, &read_whisper_variant>("whisper_gpu_failed_variant"),
    json::field<&S::whisper_auto_start>("whisper_auto_start"),
    json::field<&S::whisper_local_connection_id>("whisper_local_connection_id"),
};

// Sections start from their own defaults (AppConfig{} has no default_save_folder).
template <typename T, std::size_t N>
Result<void> read_section(const Reader& r, const Node& n, std::string_view name,
                          const std::array<json::Field<T>, N>& fields, T& out) {
    // Reads into a fresh object so that a failure leaves out untouched. On success the whole
    // section is replaced, which also drops what default_settings had put there: a file with
    // {"app":{}} ends up without a default_save_folder, and load_settings then fills it in.
    T fresh{};
    // The explicit span is needed because the template argument T cannot be deduced through a
    // conversion from std::array.
    if (auto res = json::read_struct(r, n, name, std::span<const json::Field<T>>(fields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}

}  // namespace

// Has the shape field_with expects, which lets the stt_languages entry in kTopFields use it
// directly. The list is built separately and returned only if the whole read succeeds, so a
// failure yields an error and not the elements read so far.
Result<std::vector<SttLanguage>> read_stt_languages(const Reader& r, const Node& value) {
    std::vector<SttLanguage> out;
    if (auto res = json::read_into(r, value, out); !res) return fail(std::move(res.error()));
    return out;
}

// Lists top-level keys only, in table order; the keys inside sections such as app are not
// included. The views stay valid after the return because kTopFields lives as long as the program.
std::vector<std::string_view> readable_settings_keys() {
    std::vector<std::string_view> keys;
    for (const auto& f : kTopFields) keys.push_back(f.name);
    return keys;
}

// Gives a record that has been read but not normalised. A caller other than load_settings has to
// migrate the value beforehand, normalise the record afterwards and fill in the curated language
// list. Any failed member fails the whole call, and load_settings then backs up the file and uses
// defaults.
Result<SettingsSchema> deserialize_settings(const Node& value) {
    Reader reader;
    // Starting from the factory record is what gives absent top-level keys their values, since
    // read_struct is handed this object to fill. An absent section therefore keeps its factory
    // content, unlike a section that is present but incomplete.
    SettingsSchema out = default_settings();
    // A missing key takes the factory value, except this one, which reads as false.
    out.prompt_library_overlay_show_edit_delete = false;
    // default_settings has just filled this list. It is emptied so that the result does not pass
    // the built-in languages off as something read from the file.
    out.curated_stt_languages.clear();
    if (auto res = json::read_struct(reader, value, "SettingsSchema", std::span<const json::Field<S>>(kTopFields), out);
        !res)
        return fail(std::move(res.error()));
    out.curated_stt_languages.clear();
    // A freshly read record can be saved until load_settings has compared it with the file and
    // found unknown keys.
    out.read_only = false;
    return out;
}

}  // namespace qvx::config

namespace qvx::json {

using namespace qvx::config;

// The codec definitions from here on connect the section types to their tables. Field entries such
// as the one for app reach them by the member's type, so a new section type needs a specialisation
// here as well as a table.
Result<void> Codec<AppConfig>::read(const Reader& r, const Node& n, AppConfig& out) {
    return read_section(r, n, "AppConfig", kAppFields, out);
}
// Reached through the actions section, not from the top-level table.
Result<void> Codec<MainTriggerConfig>::read(const Reader& r, const Node& n, MainTriggerConfig& out) {
    return read_section(r, n, "MainTriggerConfig", kMainTriggerFields, out);
}
Result<void> Codec<ActionsConfig>::read(const Reader& r, const Node& n, ActionsConfig& out) {
    return read_section(r, n, "ActionsConfig", kActionsFields, out);
}
Result<void> Codec<RoutingDefaults>::read(const Reader& r, const Node& n, RoutingDefaults& out) {
    return read_section(r, n, "RoutingDefaults", kRoutingFields, out);
}
Result<void> Codec<HistoryConfig>::read(const Reader& r, const Node& n, HistoryConfig& out) {
    return read_section(r, n, "HistoryConfig", kHistoryFields, out);
}
// With an empty table there is nothing to copy, so a successful read simply leaves a default
// PrivacyConfig in out.
Result<void> Codec<PrivacyConfig>::read(const Reader& r, const Node& n, PrivacyConfig& out) {
    return read_section(r, n, "PrivacyConfig", kPrivacyFields, out);
}
Result<void> Codec<AudioConfig>::read(const Reader& r, const Node& n, AudioConfig& out) {
    return read_section(r, n, "AudioConfig", kAudioFields, out);
}
Result<void> Codec<LoggingConfig>::read(const Reader& r, const Node& n, LoggingConfig& out) {
    return read_section(r, n, "LoggingConfig", kLoggingFields, out);
}
// The name given to read_section is passed on to read_struct, so it should stay equal to the type
// whose table follows it.
Result<void> Codec<SafetyConfig>::read(const Reader& r, const Node& n, SafetyConfig& out) {
    return read_section(r, n, "SafetyConfig", kSafetyFields, out);
}

}  // namespace qvx::json
