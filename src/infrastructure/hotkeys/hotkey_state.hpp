#pragma once
// The one record behind all global triggers, behind the "Hotkey state lock":
// the bindings built from the settings and the action catalog, the paste
// waits, the cancel and dismiss flags that decide what Escape does, the last
// fire time of the rate limit, and the hook's key tracking.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/action_definition.hpp"
#include "domain/hotkey_forms.hpp"

namespace qvx::infrastructure::hotkeys {

using domain::HotkeyBinding;
using platform::ModifierMask;
using MonoTime = std::chrono::steady_clock::time_point;

// The reserved trigger ids.
inline constexpr std::string_view kMainTriggerLogId = "__main__";
inline constexpr std::string_view kPromptLibraryId = "__prompt_library__";
inline constexpr std::string_view kChatId = "__chat__";
inline constexpr std::string_view kRepasteId = "__repaste__";
inline constexpr std::string_view kPauseId = "__pause__";
inline constexpr std::string_view kPlDismissId = "__pl_dismiss__";
inline constexpr std::string_view kChatDismissId = "__chat_dismiss__";
inline constexpr std::string_view kResultOverlayDismissId = "__result_overlay_dismiss__";
inline constexpr std::string_view kAudioPreviewDismissId = "__audio_preview_dismiss__";
inline constexpr std::string_view kRecordingCancelId = "__recording_cancel__";
inline constexpr std::string_view kProcessingCancelId = "__processing_cancel__";
inline constexpr std::string_view kPasteTriggerId = "__paste_trigger__";
inline constexpr std::string_view kPasteTriggerClickId = "__paste_trigger_click__";
inline constexpr std::string_view kPasteTriggerCancelId = "__paste_trigger_cancel__";

struct MouseTriggerBinding {
    std::string trigger_id;
    std::string text;  // canonical: ctrl, alt, shift as held, then the button
    bool operator==(const MouseTriggerBinding&) const = default;
};

struct TapTimer {
    std::optional<MonoTime> at;
    bool armed = false;
};

enum class LastKeyResult { NotConsumed, Consumed, Released };

struct LastKey {
    std::string name;
    LastKeyResult result = LastKeyResult::Released;
};

// The four fixed triggers, in matching order.
enum FixedTrigger : std::size_t { kFixedPromptLibrary = 0, kFixedChat = 1, kFixedRepaste = 2, kFixedPause = 3 };
inline constexpr std::array<std::string_view, 4> kFixedTriggerIds{kPromptLibraryId, kChatId, kRepasteId, kPauseId};

struct HotkeyStateData {
    // main trigger
    std::string main_key;  // empty: no main hotkey
    ModifierMask main_modifiers = 0;
    bool main_double_tap = false;
    std::chrono::milliseconds double_tap_window{500};
    std::optional<std::string> main_mouse_trigger;
    TapTimer main_tap;
    // actions
    std::vector<HotkeyBinding> action_bindings;
    std::vector<MouseTriggerBinding> action_mouse_bindings;
    std::map<std::string, TapTimer> action_tap_timers;
    std::set<std::string> dictation_action_ids;
    // fixed triggers
    std::array<std::optional<HotkeyBinding>, 4> fixed;
    std::array<std::optional<std::string>, 4> fixed_mouse;
    std::array<TapTimer, 4> fixed_tap;
    // paste trigger
    std::optional<HotkeyBinding> paste_trigger_binding;
    bool wait_for_enter = false;
    bool wait_for_click = false;
    bool wait_for_hotkey = false;
    bool chat_shows_held_result = false;
    // cancels
    bool recording_cancel_active = false;
    bool cancel_armed = false;
    bool processing_cancel_active = false;
    // The processing cancel was handed over from a dictation's recording cancel: the
    // processing is that dictation's, not another AI run's.
    bool processing_cancel_is_dictation = false;
    std::optional<std::string> cancel_target_id;
    // The cancel target is a hotkey dictation's recording (scope "action"), and that
    // dictation's action; a prompt-bar or global recording is no hotkey dictation.
    bool cancel_target_is_dictation = false;
    std::optional<std::string> cancel_target_action_id;
    // dismisses
    bool pl_dismiss_active = false;
    bool pl_editing = false;
    bool chat_dismiss_active = false;
    bool chat_escape_from_anywhere = false;
    bool result_overlay_dismiss_active = false;
    bool audio_preview_dismiss_active = false;
    // dispatch
    std::optional<MonoTime> last_fire;
    // hook tracking
    ModifierMask held_modifiers = 0;
    std::optional<LastKey> last_key;
    std::optional<std::string> release_to_swallow;
    // Told (outside the lock) when a paste wait or an Escape cancel was armed or
    // cleared, so Return, the paste chord or Escape is taken only while it is ours.
    std::function<void()> grabs_changed;
};

using HotkeyState = Guarded<HotkeyStateData>;
using HotkeyStatePtr = std::shared_ptr<HotkeyState>;

// The state with the main trigger from these texts (a blank hotkey: none; one
// that does not parse falls back to "<ctrl>+<shift>+<alt>+v" with a warning).
HotkeyStatePtr make_hotkey_state(const std::string& main_hotkey, const std::optional<std::string>& main_mouse,
                                 bool main_double_tap, std::uint32_t second_v_timeout_ms);

std::optional<MouseTriggerBinding> parse_mouse_trigger(std::string_view text, std::string_view trigger_id);

// Actions the hotkeys may start: audio generation that needs recorded audio cannot.
bool action_takes_bindings(const domain::ActionDefinition& action);

void update_actions(HotkeyState& state, const std::vector<domain::ActionDefinition>& actions);
void apply_hotkey_settings(HotkeyState& state, const config::SettingsSchema& settings);

// Flag setters (each logs at debug as the flag's owner expects).
void set_processing_cancel_active(HotkeyState& state, bool on);
void set_result_overlay_dismiss_active(HotkeyState& state, bool on);
void set_pl_dismiss_active(HotkeyState& state, bool on);
void set_pl_editing_active(HotkeyState& state, bool on);
void set_chat_dismiss_active(HotkeyState& state, bool on);
void set_chat_escape_from_anywhere(HotkeyState& state, bool on);
void set_audio_preview_dismiss_active(HotkeyState& state, bool on);
void set_recording_cancel_active(HotkeyState& state, bool on);
// `dictation_action_id`: present when the recording is a hotkey dictation, with the
// dictation's action id (an empty text when it has none).
void set_cancel_target_id(HotkeyState& state, const std::optional<std::string>& id,
                          const std::optional<std::string>& dictation_action_id = std::nullopt);
void hand_recording_cancel_to_processing(HotkeyState& state);
void clear_processing_cancel_flag(HotkeyState& state);
void set_paste_trigger_active(HotkeyState& state, domain::PasteTriggerMode mode,
                              const std::optional<std::string>& hotkey);
void clear_paste_trigger(HotkeyState& state);
void reset_key_tracking(HotkeyState& state);

// Readers.
std::optional<std::string> get_cancel_target_id(HotkeyState& state);

// A hotkey dictation is recording (its recording cancel armed) or its transcription runs
// (the processing cancel handed over from that recording); the caller holds the lock.
bool hotkey_dictation_armed(const HotkeyStateData& state);

// The hotkey dictation that is recording or processing now, with its action id (none
// when the recording was stored without one); nothing when none runs or the lock is poisoned.
struct DictationCancelTarget {
    std::optional<std::string> action_id;
};
std::optional<DictationCancelTarget> get_dictation_cancel_target(HotkeyState& state);
bool is_processing_cancel_requested(HotkeyState& state);
bool get_chat_escape_from_anywhere(HotkeyState& state);

// Escape cancels a recording or its processing now: while this holds, the press is
// ours and is taken from the program in front (a grab of Escape alone).
bool escape_cancel_armed(const HotkeyStateData& state);

// What Escape fires now, clearing the flag it acts on; the caller holds the lock.
// chat_overlay_focused: whether the chat overlay has the keyboard focus.
std::optional<std::string> resolve_escape_target(HotkeyStateData& state, bool chat_overlay_focused);

}  // namespace qvx::infrastructure::hotkeys
