#pragma once
// One configurable action: identity, triggers, delivery, prompt, connections,
// per-mode options, result-overlay options and timestamps.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"
#include "domain/action_options.hpp"
#include "domain/capability.hpp"
#include "domain/clipboard_mode.hpp"
#include "domain/enum_names.hpp"
#include "domain/execution_mode.hpp"
#include "domain/stt_config.hpp"
#include "domain/timestamp.hpp"

namespace qvx::domain {

enum class ActionKind { Custom, User };
enum class ActionMode { AiTransform, LocalTransform, StaticTextPaste, SaveToFile, AudioGeneration };
enum class PasteTriggerMode { Immediate, WaitForEnter, WaitForClick, WaitForHotkey };
enum class AudioMode { Transcribe, Instruct };
enum class OverlayMode { Button, Always, HotkeyOnly };
enum class OverlayPosition { Cursor, UpperLeft, UpperRight, LowerLeft, LowerRight };
enum class OverlayDisplayType { Popup, Chat, SidebarChat };
enum class TimerStyle { Bar, Countdown };

template <>
struct EnumNames<ActionKind> {
    static constexpr std::array<std::string_view, 2> names{"custom", "user"};
};
template <>
struct EnumNames<ActionMode> {
    static constexpr std::array<std::string_view, 5> names{"ai_transform", "local_transform", "static_text_paste",
                                                           "save_to_file", "audio_generation"};
};
template <>
struct EnumNames<PasteTriggerMode> {
    static constexpr std::array<std::string_view, 4> names{"immediate", "wait_for_enter", "wait_for_click",
                                                           "wait_for_hotkey"};
};
template <>
struct EnumNames<AudioMode> {
    static constexpr std::array<std::string_view, 2> names{"transcribe", "instruct"};
};
template <>
struct EnumNames<OverlayMode> {
    static constexpr std::array<std::string_view, 3> names{"button", "always", "hotkey_only"};
};
template <>
struct EnumNames<OverlayPosition> {
    static constexpr std::array<std::string_view, 5> names{"cursor", "upper_left", "upper_right", "lower_left",
                                                           "lower_right"};
};
template <>
struct EnumNames<OverlayDisplayType> {
    static constexpr std::array<std::string_view, 3> names{"popup", "chat", "sidebar_chat"};
};
template <>
struct EnumNames<TimerStyle> {
    static constexpr std::array<std::string_view, 2> names{"bar", "countdown"};
};

struct CapabilityRequirement {
    Capability capability = Capability::Llm;  // required when read
    std::int32_t min_sequence = 0;
    bool operator==(const CapabilityRequirement&) const = default;
};

struct ActionDefinition {
    std::string id;
    ActionKind kind = ActionKind::Custom;
    ActionMode mode = ActionMode::AiTransform;
    std::string name;
    std::string description;
    bool enabled = false;
    std::int32_t sequence = 0;
    bool hidden = false;
    std::optional<std::string> direct_hotkey;
    bool direct_hotkey_double_tap = false;
    std::optional<std::string> mouse_trigger;
    HotkeyExecutionMode hotkey_execution_mode = HotkeyExecutionMode::Paste;
    std::optional<std::int32_t> panel_quick_key;
    bool auto_copy_before = false;
    bool auto_enter = false;
    std::optional<std::uint32_t> clipboard_auto_clear_seconds;
    PasteTriggerMode paste_trigger_mode = PasteTriggerMode::Immediate;
    std::vector<CapabilityRequirement> capability_requirements;
    std::optional<std::string> prompt_text;
    std::optional<std::string> prompt_type;
    std::optional<std::string> llm_connection_id;
    std::optional<std::string> stt_connection_id;
    std::optional<std::string> vision_connection_id;
    std::optional<LocalTransformConfig> local_transform_config;
    std::optional<SaveFileConfig> save_file_config;
    std::optional<SttConfig> stt_config;
    std::optional<AudioGenConfig> audio_gen_config;
    std::optional<AudioMode> audio_mode;
    std::optional<std::string> audio_gen_connection_id;
    std::optional<std::string> chained_action_id;
    bool auto_enable_on_first_llm = false;
    bool auto_enable_on_first_stt = false;
    bool auto_enable_on_first_tts = false;
    bool auto_enable_on_first_sts = false;
    OverlayMode overlay_mode = OverlayMode::Button;
    OverlayPosition overlay_position = OverlayPosition::Cursor;
    std::uint32_t overlay_duration_secs = 5;
    OverlayDisplayType overlay_display_type = OverlayDisplayType::Popup;
    TimerStyle overlay_timer_style = TimerStyle::Countdown;
    ClipboardMode clipboard_mode = ClipboardMode::Include;  // run-time only: never written
    bool is_promptbar_execution = false;                    // run-time only: never written
    Instant created_at{};
    Instant updated_at{};
    bool operator==(const ActionDefinition&) const = default;
};

// Reads one record from an object (keys) or an array (values in declaration order).
// An absent id gets a new UUID and absent timestamps the current time; the first
// absent of kind, mode, name and description fails "missing field `x`". `r` decides
// the text form (positions, duplicate keys) or the value form.
Result<ActionDefinition> read_action_definition(const json::Reader& r, const json::Node& n);
// A JSON array of records; the first bad one fails the whole list.
Result<std::vector<ActionDefinition>> read_action_list(const json::Reader& r, const json::Node& n);
// The `action` argument of the action commands (a generic JSON value).
Result<ActionDefinition> action_definition_from_value(const nlohmann::ordered_json& value);

// Members in declaration order; optional members only when present; paste_trigger_mode,
// overlay_mode and overlay_display_type only away from their defaults, overlay_timer_style
// only when "bar"; clipboard_mode and is_promptbar_execution never.
nlohmann::ordered_json action_to_json(const ActionDefinition& action);
nlohmann::ordered_json action_list_to_json(const std::vector<ActionDefinition>& actions);
// The compact form of command replies.
std::string write_action_definition(const ActionDefinition& action);

}  // namespace qvx::domain

namespace qvx::json {

template <>
struct Codec<domain::CapabilityRequirement> {
    static Result<void> read(const Reader& r, const Node& n, domain::CapabilityRequirement& out);
};
template <>
struct Codec<domain::ActionDefinition> {
    static Result<void> read(const Reader& r, const Node& n, domain::ActionDefinition& out);
};

}  // namespace qvx::json
