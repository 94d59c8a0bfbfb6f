/*
 * Builds the shared trigger record and changes it under its lock, one short call per event.
 * Settings and the action catalog are parsed into bindings by apply_hotkey_settings and
 * update_actions, while the flag setters record what is running or open at the moment.
 * resolve_escape_target later reads those flags in a set order and clears the one it acts on.
 * Changes to the paste wait or the Escape cancel made through the setters also call grabs_changed,
 * after the lock is released, so that the key grabs follow the record. Functions taking
 * HotkeyStateData rely on a lock the caller already holds; those taking HotkeyState lock for
 * themselves.
 */
#include "infrastructure/hotkeys/hotkey_state.hpp"

#include <algorithm>
#include <cctype>

#include "core/log.hpp"

namespace qvx::infrastructure::hotkeys {

namespace {

constexpr const char* kDefaultMainHotkey = "<ctrl>+<shift>+<alt>+v";
constexpr const char* kStateLockPrefix = "Hotkey state lock poisoned: ";

// The result is a view into s, so it is valid only as long as the caller's text. Text of
// whitespace alone returns early, because find_last_not_of would have no position to measure from.
// For " a " b is 1 and the last position is 1, giving length 1 and "a".
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Runs f on the locked record; a poisoned lock logs the operation's name.
template <typename F>
void with_state(HotkeyState& state, const char* operation, F&& f) {
    // With a poisoned lock f does not run at all, so the record stays as it was and the caller is
    // not told; only the log shows it.
    auto guard = state.lock();
    if (!guard) {
        log::error("Hotkey state lock poisoned in {}", operation);
        return;
    }
    f(**guard);
}

// Runs f like with_state; when f armed or cleared the Escape cancel, tells the
// service after the lock is let go, so that the Escape grab follows at once.
template <typename F>
void with_cancel_state(HotkeyState& state, const char* operation, F&& f) {
    // Stays empty when the lock fails or the armed state is the same before and after, and then
    // nobody is called. Moving from recording cancel to processing cancel is such a case: Escape
    // is armed on both sides, so the grab needs no change.
    std::function<void()> changed;
    with_state(state, operation, [&](HotkeyStateData& s) {
        const bool before = escape_cancel_armed(s);
        f(s);
        // Copied while the lock is held, because the member may not be read once the guard is
        // gone.
        if (escape_cancel_armed(s) != before) changed = s.grabs_changed;
    });
    if (changed) changed();
}

std::string_view mouse_text_or_none(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view("None");
}

// Replaces the whole main trigger in one go. A null parsed means no main hotkey, stored as an
// empty key with no modifiers, while the mouse trigger is still taken from its own text. A mouse
// text without a known button leaves no mouse trigger.
void fill_main(HotkeyStateData& s, const domain::ParsedHotkey* parsed, const std::optional<std::string>& mouse,
               bool double_tap, std::uint32_t window_ms) {
    s.main_key = parsed ? parsed->key : std::string();
    s.main_modifiers = parsed ? domain::modifier_mask(*parsed) : 0;
    s.main_double_tap = double_tap;
    s.double_tap_window = std::chrono::milliseconds(window_ms);
    s.main_mouse_trigger.reset();
    if (mouse)
        if (auto m = parse_mouse_trigger(*mouse, kMainTriggerLogId)) s.main_mouse_trigger = m->text;
    // A first tap made under the old hotkey must not count towards a double tap of the new one.
    s.main_tap = {};
}

}  // namespace

HotkeyStatePtr make_hotkey_state(const std::string& main_hotkey, const std::optional<std::string>& main_mouse,
                                 bool main_double_tap, std::uint32_t second_v_timeout_ms) {
    auto state = std::make_shared<HotkeyState>(kStateLockPrefix);
    std::optional<domain::ParsedHotkey> parsed;
    // A blank text skips parsing and leaves parsed empty, so fill_main gets a null pointer and the
    // default hotkey is not used; the default is only for text that is present but does not parse.
    if (!blank(main_hotkey)) {
        parsed = domain::parse_hotkey_string(main_hotkey);
        if (!parsed) {
            log::warn("Invalid main trigger hotkey {}; falling back to the default {}", main_hotkey,
                      kDefaultMainHotkey);
            parsed = domain::parse_hotkey_string(kDefaultMainHotkey);
        }
    }
    if (auto guard = state->lock())
        fill_main(**guard, parsed ? &*parsed : nullptr, main_mouse, main_double_tap, second_v_timeout_ms);
    return state;
}

// Reads the modifiers and the button in whatever order and case they come and writes them back in
// one fixed order, so equal triggers compare as equal text. The pieces "X1", "Shift" and "Ctrl"
// become "ctrl+shift+x1". Unknown pieces are skipped, the last of several buttons wins, and
// without a button there is no binding.
std::optional<MouseTriggerBinding> parse_mouse_trigger(std::string_view text, std::string_view trigger_id) {
    bool ctrl = false, alt = false, shift = false;
    std::optional<std::string> button;
    for (auto piece : domain::parse_hotkey_list(text)) {
        std::transform(piece.begin(), piece.end(), piece.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (piece == "ctrl") ctrl = true;
        else if (piece == "alt") alt = true;
        else if (piece == "shift") shift = true;
        else if (piece == "left" || piece == "middle" || piece == "x1" || piece == "x2") button = piece;
    }
    if (!button) return std::nullopt;
    std::string canonical;
    if (ctrl) canonical += "ctrl+";
    if (alt) canonical += "alt+";
    if (shift) canonical += "shift+";
    canonical += *button;
    return MouseTriggerBinding{std::string(trigger_id), std::move(canonical)};
}

// An audio generation action without a config still takes bindings; only the voice changer and
// audio isolation types are turned away.
bool action_takes_bindings(const domain::ActionDefinition& action) {
    if (action.mode != domain::ActionMode::AudioGeneration || !action.audio_gen_config) return true;
    auto type = action.audio_gen_config->generation_type;
    return type != domain::AudioGenerationType::VoiceChanger && type != domain::AudioGenerationType::AudioIsolation;
}

// Rebuilds the action bindings from scratch under a single lock, so a reader holding the lock sees
// either the old catalog or the new one, never a mix. Disabled actions contribute nothing.
void update_actions(HotkeyState& state, const std::vector<domain::ActionDefinition>& actions) {
    auto guard = state.lock();
    if (!guard) {
        log::error("Hotkey state lock poisoned in update_actions");
        return;
    }
    auto& s = **guard;
    s.action_bindings.clear();
    s.action_mouse_bindings.clear();
    s.dictation_action_ids.clear();
    // Gathered in a pass of its own, before action_takes_bindings filters: an enabled action that
    // needs speech to text counts as dictation even if it has no hotkey. classify_trigger_id uses
    // this set while a recording runs.
    for (const auto& action : actions) {
        if (!action.enabled) continue;
        for (const auto& need : action.capability_requirements)
            if (need.capability == domain::Capability::Stt) s.dictation_action_ids.insert(action.id);
    }
    for (const auto& action : actions) {
        if (!action.enabled || !action_takes_bindings(action)) continue;
        if (action.direct_hotkey) {
            // A hotkey that yields no binding is left out without a log line, and the action's
            // mouse trigger is still tried below.
            if (auto binding =
                    domain::build_hotkey_binding(*action.direct_hotkey, action.id, action.direct_hotkey_double_tap)) {
                s.action_bindings.push_back(std::move(*binding));
                log::debug("Registered hotkey: {} -> {} (double_tap={})", *action.direct_hotkey, action.id,
                           action.direct_hotkey_double_tap);
            }
        }
        if (action.mouse_trigger) {
            if (auto mouse = parse_mouse_trigger(*action.mouse_trigger, action.id)) {
                log::debug("Registered mouse trigger: {} -> {}", mouse->text, action.id);
                s.action_mouse_bindings.push_back(std::move(*mouse));
            }
        }
    }
    // Double-tap timers are carried over by action id, so replacing the catalog between two taps
    // does not lose the first one. Timers of actions that are gone, disabled or no longer double
    // tap are dropped, and new ones start empty.
    std::map<std::string, TapTimer> timers;
    for (const auto& b : s.action_bindings) {
        if (!b.double_tap) continue;
        auto old = s.action_tap_timers.find(b.trigger_id);
        timers[b.trigger_id] = old != s.action_tap_timers.end() ? old->second : TapTimer{};
    }
    s.action_tap_timers = std::move(timers);
}

namespace {

// Points into the settings instead of copying, so an entry must not outlive the settings object
// passed to apply_hotkey_settings.
struct FixedSetting {
    const std::optional<std::string>* hotkey;
    bool double_tap;
    const std::optional<std::string>* mouse;
    const char* update_name;
    const char* mouse_update_name;
    const char* label;
};

}  // namespace

void apply_hotkey_settings(HotkeyState& state, const config::SettingsSchema& settings) {
    const auto& main = settings.actions.main_trigger;
    with_state(state, "update_main_trigger", [&](HotkeyStateData& s) {
        // A blank hotkey removes the main hotkey on purpose, while one that does not parse keeps
        // the whole previous main trigger, including its mouse trigger and timeout.
        if (blank(main.hotkey)) {
            fill_main(s, nullptr, main.mouse_trigger, main.double_tap, main.second_v_timeout_ms);
        } else if (auto parsed = domain::parse_hotkey_string(main.hotkey)) {
            fill_main(s, &*parsed, main.mouse_trigger, main.double_tap, main.second_v_timeout_ms);
        } else {
            log::warn("Invalid main trigger hotkey {}; ignoring update", main.hotkey);
            // Leaves only the lambda; the fixed triggers below are still updated.
            return;
        }
        log::info("Main trigger updated: {} (double_tap={}, timeout={}ms, mouse={})", main.hotkey, main.double_tap,
                  main.second_v_timeout_ms, mouse_text_or_none(s.main_mouse_trigger));
    });
    // The rows must stay in the order of FixedTrigger, because the index i picks the id from
    // kFixedTriggerIds and the slots in fixed, fixed_mouse and fixed_tap. Swapping two rows would
    // make one hotkey fire the other's id.
    const std::array<FixedSetting, 4> fixed{{
        {&settings.prompt_library_hotkey, settings.prompt_library_hotkey_double_tap,
         &settings.prompt_library_mouse_trigger, "update_prompt_library_hotkey",
         "update_prompt_library_mouse_trigger", "Prompt Library"},
        {&settings.chat_hotkey, settings.chat_hotkey_double_tap, &settings.chat_mouse_trigger, "update_chat_hotkey",
         "update_chat_mouse_trigger", "Chat"},
        {&settings.repaste_hotkey, settings.repaste_hotkey_double_tap, &settings.repaste_mouse_trigger,
         "update_repaste_hotkey", "update_repaste_mouse_trigger", "Repaste"},
        {&settings.pause_hotkey, settings.pause_hotkey_double_tap, &settings.pause_mouse_trigger,
         "update_pause_hotkey", "update_pause_mouse_trigger", "Pause"},
    }};
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        const auto& f = fixed[i];
        const auto id = kFixedTriggerIds[i];
        std::optional<HotkeyBinding> binding;
        // Unlike the main trigger, a missing or unparsable hotkey leaves binding empty, and
        // storing it below removes the previous hotkey.
        if (*f.hotkey && domain::parse_hotkey_string(**f.hotkey))
            binding = domain::build_hotkey_binding(**f.hotkey, id, f.double_tap);
        with_state(state, f.update_name, [&](HotkeyStateData& s) {
            s.fixed[i] = binding;
            // Reset on every settings update, even if the hotkey is the same, so a half-finished
            // double tap has to start again.
            s.fixed_tap[i] = {};
            log::info("{} hotkey updated: {} (double_tap={})", f.label,
                      *f.hotkey ? std::string_view(**f.hotkey) : std::string_view("None"), f.double_tap);
        });
        std::optional<std::string> mouse;
        if (*f.mouse)
            if (auto m = parse_mouse_trigger(**f.mouse, id)) mouse = m->text;
        with_state(state, f.mouse_update_name, [&](HotkeyStateData& s) {
            s.fixed_mouse[i] = mouse;
            log::info("{} mouse trigger updated: {}", f.label, mouse_text_or_none(mouse));
        });
    }
}

void set_processing_cancel_active(HotkeyState& state, bool on) {
    with_cancel_state(state, "set_processing_cancel_active", [&](HotkeyStateData& s) {
        s.processing_cancel_active = on;
        // The dictation mark belongs to one hand-over. If it stayed, a later processing run of
        // another kind would pass for a dictation in hotkey_dictation_armed.
        if (!on) s.processing_cancel_is_dictation = false;
        log::debug("Processing cancel hotkey active: {}", on);
    });
}

// The dismiss setters use plain with_state, because escape_cancel_armed looks only at the two
// cancel flags; a dismiss flag changes what Escape fires but not whether it is grabbed.
void set_result_overlay_dismiss_active(HotkeyState& state, bool on) {
    with_state(state, "set_result_overlay_dismiss_active", [&](HotkeyStateData& s) {
        s.result_overlay_dismiss_active = on;
        log::debug("Result overlay dismiss hotkey active: {}", on);
    });
}

void set_pl_dismiss_active(HotkeyState& state, bool on) {
    with_state(state, "set_pl_dismiss_active", [&](HotkeyStateData& s) {
        s.pl_dismiss_active = on;
        log::debug("PL dismiss hotkey active: {}", on);
    });
}

void set_pl_editing_active(HotkeyState& state, bool on) {
    with_state(state, "set_pl_editing_active", [&](HotkeyStateData& s) { s.pl_editing = on; });
}

void set_chat_dismiss_active(HotkeyState& state, bool on) {
    with_state(state, "set_chat_dismiss_active", [&](HotkeyStateData& s) {
        s.chat_dismiss_active = on;
        log::debug("Chat dismiss hotkey active: {}", on);
    });
}

void set_chat_escape_from_anywhere(HotkeyState& state, bool on) {
    with_state(state, "set_chat_escape_from_anywhere", [&](HotkeyStateData& s) { s.chat_escape_from_anywhere = on; });
}

void set_audio_preview_dismiss_active(HotkeyState& state, bool on) {
    with_state(state, "set_audio_preview_dismiss_active", [&](HotkeyStateData& s) {
        s.audio_preview_dismiss_active = on;
        log::debug("Audio preview dismiss hotkey active: {}", on);
    });
}

// Sets both flags together, since get_cancel_target_id needs cancel_armed as well as an active
// cancel. Switching off clears cancel_armed even if a processing cancel is active;
// hand_recording_cancel_to_processing is the way to end the recording phase and keep it.
void set_recording_cancel_active(HotkeyState& state, bool on) {
    with_cancel_state(state, "set_recording_cancel_active", [&](HotkeyStateData& s) {
        s.recording_cancel_active = on;
        s.cancel_armed = on;
        log::debug("Recording cancel hotkey active: {}", on);
    });
}

void set_cancel_target_id(HotkeyState& state, const std::optional<std::string>& id,
                          const std::optional<std::string>& dictation_action_id) {
    with_state(state, "set_cancel_target_id", [&](HotkeyStateData& s) {
        s.cancel_target_id = id;
        s.cancel_target_is_dictation = dictation_action_id.has_value();
        // Cleared first so that the action of an earlier dictation cannot remain. An id of "" then
        // gives a dictation with no action, while no id at all gives no dictation.
        s.cancel_target_action_id.reset();
        if (dictation_action_id && !dictation_action_id->empty()) s.cancel_target_action_id = dictation_action_id;
    });
}

void hand_recording_cancel_to_processing(HotkeyState& state) {
    with_cancel_state(state, "hand_recording_cancel_to_processing", [&](HotkeyStateData& s) {
        // If Escape has already taken the recording cancel, or none was armed, there is nothing to
        // hand over, and going on would arm a processing cancel for a recording that is over.
        if (!s.recording_cancel_active) return;
        s.recording_cancel_active = false;
        // Both flags change under one lock, so Escape never finds a gap between recording and
        // processing. cancel_armed and the target id are left alone and carry over to the
        // processing phase.
        s.processing_cancel_active = true;
        s.processing_cancel_is_dictation = true;
        log::debug("Recording cancel handed over to the processing cancel (stop)");
    });
}

// Leaves both active flags as they are: Escape stays armed, but get_cancel_target_id returns
// nothing from here on.
void clear_processing_cancel_flag(HotkeyState& state) {
    with_state(state, "clear_processing_cancel_flag", [&](HotkeyStateData& s) { s.cancel_armed = false; });
}

void set_paste_trigger_active(HotkeyState& state, domain::PasteTriggerMode mode,
                              const std::optional<std::string>& hotkey) {
    // Built before the lock is taken, to keep the locked part short. If the hotkey is missing or
    // gives no binding, the wait still starts with no chord to match, and Escape can end it
    // through resolve_escape_target.
    std::optional<HotkeyBinding> binding;
    if (mode == domain::PasteTriggerMode::WaitForHotkey && hotkey)
        binding = domain::build_hotkey_binding(*hotkey, kPasteTriggerId, false);
    std::function<void()> changed;
    with_state(state, "set_paste_trigger_active", [&](HotkeyStateData& s) {
        changed = s.grabs_changed;
        // Clearing all three first keeps at most one wait set, whichever mode was active before.
        s.wait_for_enter = s.wait_for_click = s.wait_for_hotkey = false;
        s.paste_trigger_binding.reset();
        switch (mode) {
            case domain::PasteTriggerMode::Immediate: break;
            case domain::PasteTriggerMode::WaitForEnter: s.wait_for_enter = true; break;
            case domain::PasteTriggerMode::WaitForClick: s.wait_for_click = true; break;
            case domain::PasteTriggerMode::WaitForHotkey:
                s.wait_for_hotkey = true;
                s.paste_trigger_binding = binding;
                break;
        }
        log::debug("Paste trigger active: {}", domain::enum_text(mode));
    });
    // Called on each successful change without comparing, since a new wait can need a different
    // key even when one was already active.
    if (changed) changed();
}

// Also clears chat_shows_held_result, which neither set_paste_trigger_active nor the Escape path
// touches.
void clear_paste_trigger(HotkeyState& state) {
    std::function<void()> changed;
    with_state(state, "clear_paste_trigger", [&](HotkeyStateData& s) {
        changed = s.grabs_changed;
        s.wait_for_enter = s.wait_for_click = s.wait_for_hotkey = false;
        s.paste_trigger_binding.reset();
        s.chat_shows_held_result = false;
    });
    if (changed) changed();
}

void reset_key_tracking(HotkeyState& state) {
    with_state(state, "reset_key_tracking", [&](HotkeyStateData& s) {
        // The name of the last key is kept and only its result changes; a release still waiting to
        // be swallowed is forgotten.
        if (s.last_key) s.last_key->result = LastKeyResult::Released;
        s.release_to_swallow.reset();
    });
}

// An empty result has several meanings: the lock is poisoned, no cancel is armed, or the armed
// cancel was stored without an id.
std::optional<std::string> get_cancel_target_id(HotkeyState& state) {
    auto guard = state.lock();
    if (!guard) return std::nullopt;
    const auto& s = **guard;
    if (s.cancel_armed && (s.recording_cancel_active || s.processing_cancel_active)) return s.cancel_target_id;
    return std::nullopt;
}

bool hotkey_dictation_armed(const HotkeyStateData& s) {
    return s.cancel_target_is_dictation &&
           (s.recording_cancel_active || (s.processing_cancel_active && s.processing_cancel_is_dictation));
}

std::optional<DictationCancelTarget> get_dictation_cancel_target(HotkeyState& state) {
    auto guard = state.lock();
    if (!guard) return std::nullopt;
    const auto& s = **guard;
    if (!hotkey_dictation_armed(s)) return std::nullopt;
    // The outer optional says whether a dictation runs and the inner one whether it has an action,
    // so a caller must test them separately.
    return DictationCancelTarget{s.cancel_target_action_id};
}

bool is_processing_cancel_requested(HotkeyState& state) {
    auto guard = state.lock();
    // A poisoned lock answers true here, while the other readers answer nothing or false.
    if (!guard) return true;
    const auto& s = **guard;
    return s.cancel_armed && (s.recording_cancel_active || s.processing_cancel_active);
}

bool get_chat_escape_from_anywhere(HotkeyState& state) {
    auto guard = state.lock();
    return guard && (*guard)->chat_escape_from_anywhere;
}

bool escape_cancel_armed(const HotkeyStateData& s) { return s.recording_cancel_active || s.processing_cancel_active; }

// Walks the flags by priority and acts on the first that is set, so one press ends one thing. With
// a paste wait and a recording both active, the first Escape cancels the paste and the second the
// recording. It does not call grabs_changed, as the caller still holds the lock.
std::optional<std::string> resolve_escape_target(HotkeyStateData& s, bool chat_overlay_focused) {
    if (s.wait_for_enter || s.wait_for_click || s.wait_for_hotkey) {
        s.wait_for_enter = s.wait_for_click = s.wait_for_hotkey = false;
        s.paste_trigger_binding.reset();
        return std::string(kPasteTriggerCancelId);
    }
    if (s.recording_cancel_active) {
        s.recording_cancel_active = false;
        // Cleared with the active flag so that get_cancel_target_id stops answering.
        // cancel_target_id itself stays until set_cancel_target_id replaces it.
        s.cancel_armed = false;
        return std::string(kRecordingCancelId);
    }
    if (s.processing_cancel_active) {
        s.processing_cancel_active = false;
        s.processing_cancel_is_dictation = false;
        s.cancel_armed = false;
        log::info("[cancel_diag] Escape pressed → firing PROCESSING_CANCEL_SENTINEL");
        return std::string(kProcessingCancelId);
    }
    if (s.pl_dismiss_active) {
        s.pl_dismiss_active = false;
        return std::string(kPlDismissId);
    }
    // When the chat is open but neither focused nor reachable from anywhere, its flag stays set
    // and Escape falls through to the result overlay and the audio preview.
    if (s.chat_dismiss_active && (chat_overlay_focused || s.chat_escape_from_anywhere)) {
        s.chat_dismiss_active = false;
        return std::string(kChatDismissId);
    }
    if (s.result_overlay_dismiss_active) {
        s.result_overlay_dismiss_active = false;
        return std::string(kResultOverlayDismissId);
    }
    if (s.audio_preview_dismiss_active) {
        s.audio_preview_dismiss_active = false;
        return std::string(kAudioPreviewDismissId);
    }
    // No flag applied, so this Escape has no target and nothing was changed.
    return std::nullopt;
}

}  // namespace qvx::infrastructure::hotkeys
