/*
 * Defines the in-memory settings record that the reader fills from JSON and the writer turns back
 * into JSON. Small structs group related settings, and SettingsSchema nests them beside a long
 * flat run of its own fields. The default member initializers matter beyond construction, because
 * a key missing from the input takes its default. Enums travel as text through name tables indexed
 * by enumerator value. Nothing ties a field to its JSON key automatically, so a new field also
 * needs its own lines in the reader and the writer.
 */
#pragma once
// The settings record: the whole content of settings.json.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/clipboard_mode.hpp"
#include "domain/execution_mode.hpp"
#include "domain/stt_language.hpp"

namespace qvx::config {

using domain::ClipboardMode;
using domain::HotkeyExecutionMode;
using domain::SttLanguage;

// Enumerators keep their implicit values 0, 1, 2 and so on, because the writer uses the value as
// an index into the matching name table below. Reordering one side alone would store a choice
// under another choice's name, and an enumerator without a table entry would index past the end of
// the array.
enum class OpacityMode { Background, Full };
// Custom comes last with value 16 and pairs with entry 16 of kThemePresetNames. A new preset has
// to go in at the same place in both lists, with the array size raised from 17.
enum class ThemePreset {
    Classic, Midnight, Graphite, Aurora, Fjord, Paper, Espresso, Forest, Bordeaux, Ocean,
    HighContrast, Sunset, Ink, Solar, Lavender, Sage, Custom
};
enum class UiFont { Inter, Geist, PlusJakartaSans, NunitoSans, IbmPlexSans, System };
enum class ProcessingRingStyle { Rainbow, Custom, Accent };
enum class WindowMode { AlwaysTaskbar, AlwaysTray, UsuallyTray };
enum class HotkeyMode { Passive, ConsumeNative, ConsumeGrab };
enum class PromptbarOverlayMode { Button, Always, HotkeyOnly };
enum class PromptbarOverlayPosition { Cursor, UpperLeft, UpperRight, LowerLeft, LowerRight };
enum class PromptbarDisplayType { Popup, Chat, SidebarChat };
enum class TimerStyle { Bar, Countdown };
// Used for whisper_gpu_failed_variant only; whisper_server_variant in the same record is free text
// and is not checked against these values.
enum class WhisperServerVariant { Cpu, Cuda, OpenBlas };

// Stored names, in variant order.
inline constexpr std::array<std::string_view, 2> kOpacityModeNames{"background", "full"};
// The array size is spelled out, so a surplus name fails to compile, but a missing one merely
// leaves an empty name at the end. Example: HighContrast is the eleventh enumerator, so its value
// is 10, and entry 10 here is "high_contrast".
inline constexpr std::array<std::string_view, 17> kThemePresetNames{
    "classic", "midnight", "graphite", "aurora", "fjord", "paper", "espresso", "forest", "bordeaux",
    "ocean", "high_contrast", "sunset", "ink", "solar", "lavender", "sage", "custom"};
// The spellings are part of the stored format. Changing one here means that files saved with the
// former text no longer match this table.
inline constexpr std::array<std::string_view, 6> kUiFontNames{"inter",       "geist",         "plus_jakarta_sans",
                                                              "nunito_sans", "ibm_plex_sans", "system"};
inline constexpr std::array<std::string_view, 3> kProcessingRingStyleNames{"rainbow", "custom", "accent"};
inline constexpr std::array<std::string_view, 3> kWindowModeNames{"always_taskbar", "always_tray", "usually_tray"};
inline constexpr std::array<std::string_view, 3> kHotkeyModeNames{"passive", "consume_native", "consume_grab"};
inline constexpr std::array<std::string_view, 3> kPromptbarOverlayModeNames{"button", "always", "hotkey_only"};
// Entry 0 is the default position, Cursor; UpperLeft has value 1 and is therefore stored as
// "upper_left".
inline constexpr std::array<std::string_view, 5> kPromptbarOverlayPositionNames{
    "cursor", "upper_left", "upper_right", "lower_left", "lower_right"};
inline constexpr std::array<std::string_view, 3> kPromptbarDisplayTypeNames{"popup", "chat", "sidebar_chat"};
inline constexpr std::array<std::string_view, 2> kTimerStyleNames{"bar", "countdown"};
// OpenBlas is stored with an underscore, as "open_blas", so the text cannot be had by just
// lowercasing the enumerator.
inline constexpr std::array<std::string_view, 3> kWhisperServerVariantNames{"cpu", "cuda", "open_blas"};

// Colours are plain strings whose form this type does not check. The optional colours tell "none
// chosen" apart from a real value and are written as null when absent, whereas the absent update,
// save folder and window fields are left out of the JSON altogether.
struct AppConfig {
    std::string language = "en";
    // Both opacities and the mode are held and written independently, so switching the mode does
    // not lose the number that belongs to the other one. The overlay groups in SettingsSchema
    // repeat the same trio.
    double ui_opacity = 1.0;
    double ui_opacity_full = 1.0;
    OpacityMode ui_opacity_mode = OpacityMode::Background;
    double ui_scale = 1.4;
    bool auto_resize = true;
    std::string ui_color = "#0D1219";
    std::string ui_text_color = "#FAF9F6";
    std::string ui_box_color = "#0f172a";
    std::string ui_gradient_color_1 = "#FAF9F6";
    std::string ui_gradient_color_2 = "#3b82f6";
    ThemePreset ui_theme_preset = ThemePreset::Classic;
    std::string ui_accent_color = "#3b82f6";
    std::string ui_button_color_1 = "#22d3ee";
    std::string ui_button_color_2 = "#3b82f6";
    std::optional<std::string> ui_button_text_color;
    std::uint32_t ui_button_radius = 7;
    std::optional<std::string> ui_hotkey_badge_color;
    std::optional<std::string> ui_hotkey_badge_text_color;
    std::optional<std::string> ui_card_color;
    UiFont ui_font = UiFont::System;
    ProcessingRingStyle ui_processing_ring_style = ProcessingRingStyle::Accent;
    std::optional<std::string> ui_processing_ring_color;
    std::uint32_t ui_processing_ring_speed = 55;
    WindowMode window_mode = WindowMode::AlwaysTray;
    bool close_on_x = false;
    bool show_help_button = true;
    bool autostart = true;
    bool auto_update = true;
    bool unattended_update = false;
    std::optional<std::string> skipped_update_version;
    std::optional<std::string> last_update_check;
    std::optional<std::string> default_save_folder;  // default_settings() fills the Desktop folder
    std::uint32_t clipboard_auto_clear_seconds = 0;
    // Signed, since desktop coordinates can be negative on a multi-monitor layout. Absent means no
    // stored position and differs from 0, which is a real coordinate; the two axes are stored
    // separately, so code using them has to cope with only one being present.
    std::optional<std::int32_t> window_x;
    std::optional<std::int32_t> window_y;
};

// The hotkey is a plain string and so is always written, unlike the other hotkeys of the record,
// which are optional and can be null. The timeout is in milliseconds, 500 being half a second, and
// is kept even while double_tap is off.
struct MainTriggerConfig {
    std::string hotkey = "<ctrl>+<shift>+<alt>+v";
    bool double_tap = false;
    std::uint32_t second_v_timeout_ms = 500;
    std::optional<std::string> mouse_trigger;
};

// The extra level exists in the JSON too: the hotkey sits at actions, then main_trigger, then
// hotkey. Flattening this struct would change the stored format.
struct ActionsConfig {
    MainTriggerConfig main_trigger;
};

// Connections are referred to by id only, and nothing in this type ensures that such a connection
// exists. With no default chosen, the group is written as an empty object, not as null.
struct RoutingDefaults {
    std::optional<std::string> default_stt_connection_id;
    std::optional<std::string> default_llm_connection_id;
    std::optional<std::string> default_vision_connection_id;
    std::optional<std::string> default_tts_connection_id;
    std::optional<std::string> default_sts_connection_id;
};

// The limits keep their values while the matching switch is off, so turning history back on
// restores them. full_text_max_chars is 64-bit, unlike the 32-bit max_entries; code that compares
// or narrows it must allow for that.
struct HistoryConfig {
    bool enabled = true;
    std::uint32_t max_entries = 25;
    bool clipboard_history_enabled = true;
    std::uint64_t full_text_max_chars = 50000;
};

// Holds no fields, yet the key is still written as an empty object. The writer does not look at
// this struct, so a field added here stays out of the JSON until the writer handles it.
struct PrivacyConfig {};

// The chat_ and promptbar_ groups of SettingsSchema repeat the first seven of these settings as
// optionals. There an absent value is distinct from false or 0; here the plain fields always carry
// a value. The last two switches have no such counterpart.
struct AudioConfig {
    std::uint32_t sample_rate = 16000;
    bool noise_suppression = false;
    bool auto_gain_control = true;
    std::uint32_t stt_retry_count = 3;
    bool stt_unwrap_json = true;
    std::optional<std::string> stt_fallback_model;
    std::optional<std::uint32_t> stt_fallback_retry_count;
    bool stt_filter_cjk_hallucinations = true;
    bool stt_background_transcription = true;
};

struct LoggingConfig {
    bool enabled = true;
    std::uint32_t max_lines = 2000;
    bool debug = false;
};

struct SafetyConfig {
    std::uint32_t daily_api_call_limit = 500;
};

// The factory text of default_action_prompt.
extern const char* const kDefaultActionPrompt;

// A default-constructed record is not yet the factory record: default_save_folder is absent and
// curated_stt_languages is empty until default_settings() fills them. Use that function where a
// complete set of defaults is needed.
struct SettingsSchema {
    std::int32_t schema_version = 1;
    AppConfig app;
    ActionsConfig actions;
    RoutingDefaults routing_defaults;
    HistoryConfig history;
    PrivacyConfig privacy;
    AudioConfig audio;
    LoggingConfig logging;
    SafetyConfig safety;

    // Copies the factory text into each new record, so editing one record leaves the constant
    // alone. The pointer must not be null, as a std::string cannot be built from a null pointer.
    std::string default_action_prompt = kDefaultActionPrompt;
    bool show_qp_image = true;
    bool show_qp_text_language = true;
    bool show_qp_text_general = true;
    bool show_qp_audio = true;
    bool prompt_library_show_quick_prompts = false;
    bool prompt_library_show_action_prompts = true;
    bool prompt_library_show_user_prompts = true;
    bool prompt_library_show_connection_prompts = false;
    // One of the optionals that start with a value. A cleared hotkey must therefore be written as
    // an explicit null: were the key left out, the next read would take it as missing and bring
    // this default back.
    std::optional<std::string> prompt_library_hotkey = "<ctrl>+<shift>+<alt>+b";
    bool prompt_library_hotkey_double_tap = false;
    // None by default: on X11 the middle button pastes the selection in every program, so a
    // middle-click trigger would open the library on each such paste. A user may still choose it.
    std::optional<std::string> prompt_library_mouse_trigger;
    bool prompt_library_overlay_show_edit_delete = true;

    // Overlay look.
    double prompt_library_overlay_scale = 1.4;
    double prompt_library_overlay_opacity = 1.0;
    double prompt_library_overlay_opacity_full = 1.0;
    OpacityMode prompt_library_overlay_opacity_mode = OpacityMode::Background;
    double result_overlay_scale = 1.4;
    double recording_overlay_scale = 1.4;
    double recording_overlay_waveform_gain = 3.5;
    double recording_overlay_opacity = 1.0;
    double recording_overlay_opacity_full = 1.0;
    OpacityMode recording_overlay_opacity_mode = OpacityMode::Background;
    double result_overlay_opacity = 1.0;
    double result_overlay_opacity_full = 1.0;
    OpacityMode result_overlay_opacity_mode = OpacityMode::Background;
    std::optional<std::string> prompt_library_overlay_bg_color;
    std::optional<std::string> prompt_library_overlay_text_color;
    std::optional<std::string> prompt_library_overlay_box_color;
    std::optional<std::string> result_overlay_bg_color;
    std::optional<std::string> result_overlay_text_color;
    std::optional<std::string> result_overlay_box_color;
    std::optional<std::string> recording_overlay_bg_color;
    std::optional<std::string> recording_overlay_text_color;
    std::optional<std::string> recording_overlay_box_color;
    double chat_overlay_scale = 1.4;
    double chat_overlay_opacity = 1.0;
    double chat_overlay_opacity_full = 1.0;
    OpacityMode chat_overlay_opacity_mode = OpacityMode::Background;
    std::optional<std::string> chat_overlay_bg_color;
    std::optional<std::string> chat_overlay_text_color;
    std::optional<std::string> chat_overlay_box_color;

    // Chat, repaste and pause.
    std::optional<std::string> chat_llm_connection_id;
    std::optional<std::string> chat_stt_connection_id;
    std::optional<std::string> chat_hotkey;
    bool chat_hotkey_double_tap = false;
    std::optional<std::string> chat_mouse_trigger;
    // Starts with a value, as does repaste_mouse_trigger below, so both need the explicit null
    // when the user clears them. The chat and pause triggers start absent, and for those a missing
    // key and a cleared one come to the same.
    std::optional<std::string> repaste_hotkey = "<ctrl>+<shift>+<alt>+h";
    bool repaste_hotkey_double_tap = false;
    std::optional<std::string> repaste_mouse_trigger = "x1";
    std::optional<std::string> pause_hotkey;
    bool pause_hotkey_double_tap = false;
    std::optional<std::string> pause_mouse_trigger;
    bool pause_in_fullscreen = false;
    // Kept apart from its switch pause_in_apps_enabled, so turning the feature off does not empty
    // the list.
    std::vector<std::string> pause_in_apps;
    bool pause_in_apps_enabled = true;
    bool chat_persist_history = false;
    std::optional<std::string> chat_preferred_microphone_id;
    // From here to chat_stt_fallback_retry_count the optionals mirror fields of AudioConfig. Test
    // them for presence before use: chat_noise_suppression holding false is a choice, while an
    // absent one is no choice at all.
    std::optional<std::uint32_t> chat_sample_rate;
    std::optional<bool> chat_noise_suppression;
    std::optional<bool> chat_auto_gain_control;
    std::optional<std::uint32_t> chat_stt_retry_count;
    std::optional<bool> chat_stt_unwrap_json;
    std::optional<std::string> chat_stt_fallback_model;
    std::optional<std::uint32_t> chat_stt_fallback_retry_count;

    // Hotkey mode and prompt bar.
    HotkeyMode hotkey_mode = HotkeyMode::Passive;
    std::vector<std::string> hotkey_conflict_ignored;
    ClipboardMode promptbar_clipboard_mode = ClipboardMode::Merge;
    HotkeyExecutionMode promptbar_execution_mode = HotkeyExecutionMode::Overlay;
    PromptbarOverlayMode promptbar_overlay_mode = PromptbarOverlayMode::Button;
    PromptbarOverlayPosition promptbar_overlay_position = PromptbarOverlayPosition::Cursor;
    std::uint32_t promptbar_overlay_duration_secs = 20;
    PromptbarDisplayType promptbar_overlay_display_type = PromptbarDisplayType::Popup;
    TimerStyle promptbar_overlay_timer_style = TimerStyle::Countdown;
    std::optional<std::string> promptbar_llm_connection_id;
    std::optional<std::string> promptbar_stt_connection_id;
    std::optional<std::string> promptbar_chained_action_id;
    bool promptbar_auto_enter = false;
    std::optional<std::string> promptbar_preferred_microphone_id;
    std::optional<std::uint32_t> promptbar_sample_rate;
    std::optional<bool> promptbar_noise_suppression;
    std::optional<bool> promptbar_auto_gain_control;
    std::optional<std::uint32_t> promptbar_stt_retry_count;
    std::optional<bool> promptbar_stt_unwrap_json;
    std::optional<std::string> promptbar_stt_fallback_model;
    std::optional<std::uint32_t> promptbar_stt_fallback_retry_count;

    // Speech-to-text languages, microphone, set-up wizard, local speech server.
    std::vector<SttLanguage> stt_languages = domain::default_stt_languages();
    std::string stt_output_language;
    std::optional<std::string> preferred_microphone_id;
    std::vector<SttLanguage> curated_stt_languages;  // never stored; loading fills the built-in table
    bool setup_wizard_dismissed = false;
    bool post_wizard_tour_pending = false;
    std::optional<std::string> whisper_installed_model;
    std::optional<std::string> whisper_server_variant;
    std::optional<WhisperServerVariant> whisper_gpu_failed_variant;
    bool whisper_auto_start = true;
    // The id of the connection the local speech server created: the one connection its
    // endpoint updates, repairs and removals ever touch.
    std::optional<std::string> whisper_local_connection_id;

    // Never written or read: the file held keys this build does not know.
    bool read_only = false;
};

// The 57-entry built-in table of speech-to-text languages.
std::vector<SttLanguage> default_curated_stt_languages();

// The factory record: the defaults above, the Desktop folder as default_save_folder
// (when it can be determined) and the built-in language table.
SettingsSchema default_settings();

// $HOME/Desktop (or the XDG desktop folder), absent when it cannot be determined.
std::optional<std::string> desktop_folder_path();
// The folder a save really goes to for this default: a missing desktop folder is created
// (the home folder when that fails) when `create_desktop` is set, else it is kept as named
// (reading the settings makes no folder: the first save into it does); the old "~/Desktop"
// default that does not exist becomes the home folder; any other folder is returned as it is.
std::optional<std::string> usable_default_save_folder(const std::optional<std::string>& folder,
                                                      bool create_desktop = true);

}  // namespace qvx::config
