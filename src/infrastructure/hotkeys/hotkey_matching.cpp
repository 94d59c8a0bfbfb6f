/*
 * Serves one press at a time under the hotkey state lock and picks a single winner among all the
 * bindings that match it. A key goes through find_best_binding to fire_candidate; if nothing fires
 * there, it is tried as the Enter or hotkey of a waiting paste and last as Escape. A mouse button
 * is turned into text and compared with the configured texts in a fixed order. The lock travels in
 * an optional guard, so that a helper can release it before it fires a paste or an Escape; after
 * such a call the state must not be touched.
 */
#include "infrastructure/hotkeys/hotkey_matching.hpp"

#include <bit>

#include "core/log.hpp"

namespace qvx::infrastructure::hotkeys {

namespace {

enum class Kind { None, Main, Action, Fixed };

// The strongest match so far. index points into action_bindings or fixed, depending on kind, so it
// is valid only while the state stays locked.
struct Candidate {
    Kind kind = Kind::None;
    std::size_t index = 0;
    int modifier_count = 0;
    // Set when an action has the same chord as the hotkey a paste is waiting for; the press then
    // fires the paste and not the action.
    bool paste_equal = false;
};

// The modifiers must be equal, not just included: a binding on ctrl+k does not match ctrl+shift+k.
// An empty key is an unset binding and matches nothing.
bool binding_matches(const HotkeyBinding& b, const std::string& name, ModifierMask os) {
    return !b.key.empty() && b.key == name && b.modifiers == os;
}

// Looser than binding_matches: no modifier outside the main chord may be down, but a missing one
// may come from the tracked held_modifiers. With main ctrl+alt, os=ctrl and held=alt agree;
// os=ctrl+shift does not, because shift is extra.
bool main_modifiers_agree(const HotkeyStateData& s, ModifierMask os) {
    return (os & ~s.main_modifiers) == 0 && (s.main_modifiers & ~(os | s.held_modifiers)) == 0;
}

Candidate find_best_binding(const HotkeyStateData& s, const std::string& name, ModifierMask os, bool paused) {
    Candidate best;
    auto offer = [&](Candidate c) {
        // Only a strictly higher modifier count replaces the best, so on a tie the first one
        // offered wins and the order of the offers below is the priority.
        if (best.kind == Kind::None || c.modifier_count > best.modifier_count) best = c;
    };
    auto offer_fixed = [&](std::size_t i) {
        if (s.fixed[i] && binding_matches(*s.fixed[i], name, os))
            offer({Kind::Fixed, i, std::popcount(s.fixed[i]->modifiers), false});
    };
    // While paused the pause hotkey is offered first, so that it wins a tie with the main key or
    // an action on the same chord and can still end the pause.
    if (paused) offer_fixed(kFixedPause);
    // Main can count more modifiers than os holds: with main ctrl+alt, os=ctrl and held=alt it
    // scores 2 and beats an action on plain ctrl with 1.
    if (!s.main_key.empty() && s.main_key == name && main_modifiers_agree(s, os))
        offer({Kind::Main, 0, std::popcount(s.main_modifiers), false});
    for (std::size_t i = 0; i < s.action_bindings.size(); ++i) {
        const auto& b = s.action_bindings[i];
        if (!binding_matches(b, name, os)) continue;
        bool paste_equal = s.wait_for_hotkey && s.paste_trigger_binding && s.paste_trigger_binding->key == b.key &&
                           s.paste_trigger_binding->modifiers == b.modifiers;
        offer({Kind::Action, i, std::popcount(b.modifiers), paste_equal});
    }
    // The other fixed hotkeys come last and lose ties to main and actions. The pause one is
    // skipped if it was already offered above.
    for (std::size_t i = 0; i < s.fixed.size(); ++i)
        if (!(paused && i == kFixedPause)) offer_fixed(i);
    return best;
}

// Unlocks and fires the waiting paste on a thread of its own.
void fire_paste_trigger(std::optional<HotkeyState::Guard>& guard, const MatchContext& ctx, std::string_view id) {
    guard.reset();
    spawn_escape_dispatch(ctx.dispatch.callback, std::string(id));
}

// The waiting state is cleared before firing, because firing gives up the lock and s is then no
// longer protected. Clearing it also keeps a second press from firing the same paste again.
void fire_paste_by_hotkey(std::optional<HotkeyState::Guard>& guard, const MatchContext& ctx) {
    auto& s = **guard;
    s.wait_for_hotkey = false;
    s.paste_trigger_binding.reset();
    log::info("[paste_trigger] paste hotkey matched");
    fire_paste_trigger(guard, ctx, kPasteTriggerId);
}

// Fires the matched binding (double tap respected); always consumed.
void fire_candidate(std::optional<HotkeyState::Guard>& guard, const MatchContext& ctx, const Candidate& c,
                    MonoTime now) {
    auto& s = **guard;
    switch (c.kind) {
        case Kind::Main:
            // The first tap of a double tap only arms the timer. The caller still reports the
            // press as consumed, so neither tap reaches the window in front.
            if (!s.main_double_tap || check_double_tap(s.main_tap, s.double_tap_window, now))
                dispatch_trigger(s, ctx.dispatch, std::nullopt, std::nullopt);
            break;
        case Kind::Action: {
            // Comes before the double-tap check, so a waiting paste fires on the first press even
            // if the action asks for two.
            if (c.paste_equal) {
                fire_paste_by_hotkey(guard, ctx);
                return;
            }
            const auto& b = s.action_bindings[c.index];
            bool fire = true;
            // Timers are kept per trigger id, so taps of two different actions do not add up to a
            // double tap.
            if (b.double_tap) fire = check_double_tap(s.action_tap_timers[b.trigger_id], s.double_tap_window, now);
            if (fire) dispatch_trigger(s, ctx.dispatch, b.trigger_id, std::nullopt);
            break;
        }
        case Kind::Fixed: {
            const auto& b = *s.fixed[c.index];
            if (!b.double_tap || check_double_tap(s.fixed_tap[c.index], s.double_tap_window, now))
                dispatch_trigger(s, ctx.dispatch, b.trigger_id, std::nullopt);
            break;
        }
        case Kind::None: break;
    }
}

// True when the press fired something: it is the program's, and a grabbed Escape is
// kept from the window in front.
bool route_escape(std::optional<HotkeyState::Guard>& guard, const MatchContext& ctx, const WindowFocus& focus) {
    // An ownership flag counts only together with the focus of its own window; chat_owns_escape
    // with the overlay unfocused does not keep the key from being routed.
    const bool kept = (focus.main && focus.main_owns_escape) || (focus.chat_overlay && focus.chat_owns_escape) ||
                      (focus.prompt_library && focus.prompt_library_owns_escape);
    if (kept) return false;  // the focused window of the program handles Escape itself
    auto& s = **guard;
    // Resolving the target can change whether a cancel is armed, so the value is taken before and
    // compared after. The grabs need a refresh only if it flipped.
    const bool was_armed = escape_cancel_armed(s);
    auto target = resolve_escape_target(s, focus.chat_overlay);
    auto changed = was_armed != escape_cancel_armed(s) ? s.grabs_changed : nullptr;
    // grabs_changed was copied under the lock but runs after it is released, since the service's
    // handler locks the state again to list the wanted chords. It runs even when there is no
    // target.
    guard.reset();
    if (changed) changed();
    if (!target) return false;
    log::info("[hotkeys] Escape fired {}", *target);
    spawn_escape_dispatch(ctx.dispatch.callback, *target);
    return true;
}

WindowFocus focus_of(const MatchContext& ctx) { return ctx.focus ? ctx.focus() : WindowFocus{}; }

// The modifiers are written in the order ctrl, alt, shift, so ctrl+shift with X1 gives
// "ctrl+shift+x1". Triggers are compared as whole strings, so a configured text must use this same
// order.
std::string mouse_text(platform::MouseButton button, ModifierMask os) {
    std::string text;
    if (os & platform::kModCtrl) text += "ctrl+";
    if (os & platform::kModAlt) text += "alt+";
    if (os & platform::kModShift) text += "shift+";
    switch (button) {
        case platform::MouseButton::Left: return text + "left";
        case platform::MouseButton::Middle: return text + "middle";
        case platform::MouseButton::X1: return text + "x1";
        case platform::MouseButton::X2: return text + "x2";
        case platform::MouseButton::Right: break;
    }
    return text + "right";
}

bool is_configured_mouse_trigger(const HotkeyStateData& s, const std::string& text) {
    if (s.main_mouse_trigger == text) return true;
    for (const auto& m : s.fixed_mouse)
        if (m == text) return true;
    for (const auto& b : s.action_mouse_bindings)
        if (b.text == text) return true;
    return false;
}

}  // namespace

// With a 400 ms window, taps at 0 and 300 give true and disarm, and a tap at 500 starts a new
// pair. Taps at 0 and 600 give false, but 600 becomes the new first tap, so one at 900 gives true.
bool check_double_tap(TapTimer& timer, std::chrono::milliseconds window, MonoTime now) {
    if (!timer.armed) {
        timer.armed = true;
        timer.at = now;
        return false;
    }
    if (timer.at) {
        // A clock reading before the stored tap counts as no time passed, so it falls inside the
        // window. The window's end is inclusive.
        auto elapsed = now < *timer.at ? Clock::Duration::zero() : now - *timer.at;
        if (elapsed <= window) {
            timer.armed = false;
            timer.at.reset();
            return true;
        }
    }
    timer.at = now;
    return false;
}

bool match_key_chord(HotkeyState& state, const MatchContext& ctx, InputGate gate, const std::string& name,
                     ModifierMask os, bool injected) {
    auto locked = state.lock();
    if (!locked) return false;
    std::optional<HotkeyState::Guard> guard(std::move(*locked));
    auto& s = **guard;
    const bool active = gate == InputGate::Active;
    const auto now = ctx.dispatch.clock->monotonic_now();

    if (active && !s.main_key.empty() && name == s.main_key && main_modifiers_agree(s, os))
        log::info("[hotkeys] main chord matched: key={} os={} held={}", name, domain::modifier_set_text(os),
                  domain::modifier_set_text(s.held_modifiers));

    // There is one winner for both gates. While paused, only the pause hotkey or an action whose
    // trigger id classifies as non-zero may fire; any other winner falls through.
    const auto best = find_best_binding(s, name, os, !active);
    if (active && best.kind != Kind::None) {
        fire_candidate(guard, ctx, best, now);
        return true;
    }
    if (!active) {
        if (best.kind == Kind::Action &&
            classify_trigger_id(s, s.action_bindings[best.index].trigger_id) != 0) {
            fire_candidate(guard, ctx, best, now);
            return true;
        }
        if (best.kind == Kind::Fixed && best.index == kFixedPause) {
            fire_candidate(guard, ctx, best, now);
            return true;
        }
    }
    // Only these two keys need the focus. The source is called with the state locked, so it must
    // not wait for a thread that needs this lock.
    const auto focus = name == "enter" || name == "esc" ? focus_of(ctx) : WindowFocus{};
    // Enter stays with a focused main window or prompt library, and with a focused chat overlay
    // unless that shows a held result.
    if (active && s.wait_for_enter && name == "enter" && !focus.main && !focus.prompt_library &&
        (!focus.chat_overlay || s.chat_shows_held_result)) {
        s.wait_for_enter = false;
        // The press is consumed, so its release must be too; on_key_release looks for this name.
        // Injected presses are left out because their release is not tracked in the same way.
        if (!injected && os == 0) s.release_to_swallow = "enter";
        log::info("[paste_trigger] Enter fired the waiting paste");
        fire_paste_trigger(guard, ctx, kPasteTriggerId);
        return true;
    }
    // Reached when no binding won the chord; an action on the same chord has already fired the
    // paste through paste_equal.
    if (active && s.wait_for_hotkey && s.paste_trigger_binding && binding_matches(*s.paste_trigger_binding, name, os)) {
        fire_paste_by_hotkey(guard, ctx);
        return true;
    }
    // The gate is not asked here, so Escape is routed during a pause as well, but only after a
    // binding on Escape had its chance.
    if (name == "esc") return route_escape(guard, ctx, focus);
    return false;
}

void handle_mouse_button(HotkeyState& state, const MatchContext& ctx, InputGate gate, platform::MouseButton button,
                         ModifierMask os) {
    if (button == platform::MouseButton::Right) return;
    auto locked = state.lock();
    if (!locked) return;
    std::optional<HotkeyState::Guard> guard(std::move(*locked));
    auto& s = **guard;
    const bool active = gate == InputGate::Active;
    const auto text = mouse_text(button, os & (platform::kModCtrl | platform::kModAlt | platform::kModShift));
    const bool plain = (os & (platform::kModCtrl | platform::kModAlt | platform::kModShift)) == 0;

    // A plain left click always serves the waiting paste. With modifiers it does so only if the
    // text is not a trigger: a configured "ctrl+left" goes on to its own action and the paste
    // keeps waiting.
    if (s.wait_for_click && button == platform::MouseButton::Left && active &&
        (plain || !is_configured_mouse_trigger(s, text))) {
        s.wait_for_click = false;
        log::info("[paste_trigger] click fired the waiting paste");
        fire_paste_trigger(guard, ctx, kPasteTriggerClickId);
        return;
    }
    // Plain left clicks end here, so a trigger configured as just "left" does not fire.
    if (button == platform::MouseButton::Left && plain) return;

    // Checked before the gate so that the same button can both start and end a pause.
    if (s.fixed_mouse[kFixedPause] == text) {
        dispatch_trigger(s, ctx.dispatch, std::string(kPauseId), std::nullopt);
        return;
    }
    if (!active) {
        // Only the first action with this text is considered while paused; if its id classifies as
        // zero, nothing fires.
        for (const auto& b : s.action_mouse_bindings) {
            if (b.text != text) continue;
            if (classify_trigger_id(s, b.trigger_id) != 0) dispatch_trigger(s, ctx.dispatch, b.trigger_id, std::nullopt);
            break;
        }
        return;
    }
    if (s.main_mouse_trigger == text) {
        log::info("Main mouse trigger matched: '{}'", text);
        dispatch_trigger(s, ctx.dispatch, std::nullopt, focus_of(ctx).main);
        return;
    }
    for (const auto& b : s.action_mouse_bindings) {
        if (b.text == text) {
            dispatch_trigger(s, ctx.dispatch, b.trigger_id, std::nullopt);
            return;
        }
    }
    if (s.fixed_mouse[kFixedPromptLibrary] == text) {
        dispatch_trigger(s, ctx.dispatch, std::string(kPromptLibraryId), std::nullopt);
    } else if (s.fixed_mouse[kFixedChat] == text) {
        dispatch_trigger(s, ctx.dispatch, std::string(kChatId), focus_of(ctx).chat_overlay);
    } else if (s.fixed_mouse[kFixedRepaste] == text) {
        dispatch_trigger(s, ctx.dispatch, std::string(kRepasteId), std::nullopt);
    }
}

}  // namespace qvx::infrastructure::hotkeys
