/*
 * Connects the input hooks to the matching code and tells the hooks which chords to grab. After
 * start, each event passes gate, which drops it when the service is stopped or suspended, and then
 * goes to match_key_chord or handle_mouse_button with a fresh MatchContext. A change of bindings,
 * suspension or an armed Escape cancel ends in sync_grabs, which refreshes the grabs and records
 * the refused ones. Separate locks guard start and stop, the callback with the focus source, and
 * the refused list; bindings and key tracking sit behind the state lock, which wanted_grabs takes
 * itself, so its callers must not hold it.
 */
#include "infrastructure/hotkeys/hotkey_service.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "infrastructure/clipboard/own_injection.hpp"

namespace qvx::infrastructure::hotkeys {

namespace {

using platform::KeyInput;

// An unknown name gives 0, so setting or clearing its bit in held_modifiers changes nothing.
ModifierMask modifier_bit(const std::string& name) {
    if (name == "ctrl") return platform::kModCtrl;
    if (name == "alt") return platform::kModAlt;
    if (name == "shift") return platform::kModShift;
    if (name == "cmd") return platform::kModCmd;
    return 0;
}

// The enum value is used as an index, so kHotkeyModeNames must keep the order of HotkeyMode.
std::string_view mode_name(config::HotkeyMode mode) { return config::kHotkeyModeNames[static_cast<std::size_t>(mode)]; }

// Unset hotkeys have an empty key and are skipped. Two bindings on the same chord, say main and an
// action both on ctrl+k, give one entry, so the chord is requested once.
void add_chord(std::vector<platform::GrabChord>& out, const std::string& key, ModifierMask modifiers) {
    if (key.empty()) return;
    platform::GrabChord chord{key, modifiers};
    if (std::find(out.begin(), out.end(), chord) == out.end()) out.push_back(std::move(chord));
}

}  // namespace

// taken_ stores these texts and held_hotkeys compares with them, so both sides must be formatted
// here.
std::string chord_text(const platform::GrabChord& chord) {
    domain::ParsedHotkey parsed;
    parsed.key = chord.key;
    parsed.ctrl = chord.modifiers & platform::kModCtrl;
    parsed.alt = chord.modifiers & platform::kModAlt;
    parsed.shift = chord.modifiers & platform::kModShift;
    parsed.cmd = chord.modifiers & platform::kModCmd;
    return domain::format_hotkey(parsed);
}

HotkeyService::HotkeyService(HotkeyStatePtr state, std::shared_ptr<TriggerPauseState> pause,
                             std::shared_ptr<platform::InputHooks> hooks, std::shared_ptr<Clock> clock)
    : state_(std::move(state)), pause_(std::move(pause)), hooks_(std::move(hooks)), clock_(std::move(clock)) {
    // The callback holds a bare this while the state is shared and can outlive the service, so the
    // destructor has to clear it.
    if (auto guard = state_->lock()) (*guard)->grabs_changed = [this] { sync_grabs(); };
}

HotkeyService::~HotkeyService() {
    // The hooks are stopped first, because their handlers also capture this.
    stop();
    if (auto guard = state_->lock()) (*guard)->grabs_changed = nullptr;
}

void HotkeyService::set_trigger_callback(TriggerCallback callback) {
    std::lock_guard lock(callback_lock_);
    // A new object is made for each callback instead of changing the old one, so an event already
    // under way keeps the callback it started with.
    callback_ = std::make_shared<const TriggerCallback>(std::move(callback));
}

void HotkeyService::set_focus_source(std::function<WindowFocus()> focus) {
    std::lock_guard lock(callback_lock_);
    focus_ = std::move(focus);
}

TriggerCallbackPtr HotkeyService::callback() const {
    std::lock_guard lock(callback_lock_);
    return callback_;
}

// Copies everything under one lock, so that callback and focus source belong together and neither
// is called with callback_lock_ held.
MatchContext HotkeyService::match_context() const {
    std::lock_guard lock(callback_lock_);
    return MatchContext{DispatchContext{callback_, pause_, clock_}, focus_};
}

bool HotkeyService::grabbing() const { return mode_.load() != config::HotkeyMode::Passive; }

void HotkeyService::start(config::HotkeyMode mode) {
    std::lock_guard lock(run_lock_);
    // A second start while running does nothing; to change the mode, stop first.
    if (running_.load()) return;
    mode_ = mode;
    reset_key_tracking(*state_);
    // Set before the hooks start, since their handlers can be called from then on and gate drops
    // events while this is false. The mode is stored earlier for the same reason.
    running_ = true;
    const bool grab = mode != config::HotkeyMode::Passive;
    if (hooks_) {
        platform::InputHandlers handlers;
        handlers.key_press = [this](const KeyInput& key) { return on_key_press(key); };
        handlers.key_release = [this](const KeyInput& key) { return on_key_release(key); };
        handlers.button_press = [this](const platform::ButtonInput& button) { on_button_press(button); };
        handlers.grab_set = [this] { return wanted_grabs(); };
        handlers.grabs_refused = [this](const std::vector<platform::GrabChord>& taken) { note_taken(taken); };
        auto started = hooks_->start(grab ? platform::CaptureForm::Grab : platform::CaptureForm::Listen,
                                     std::move(handlers));
        if (!started) {
            log::error("{}{}", grab ? "Hotkey grab error: " : "Hotkey listener error: ", started.error());
            // Set back so that a later start can try again instead of returning at the running
            // check.
            running_ = false;
            return;
        }
    }
    log::info("HotkeyService started ({} mode)", mode_name(mode));
    if (hooks_) note_taken(hooks_->refresh_grabs());
}

void HotkeyService::stop() {
    std::lock_guard lock(run_lock_);
    // The exchange lets only one call do the stopping, and gate drops events before the hooks are
    // down.
    if (!running_.exchange(false)) return;
    if (hooks_) hooks_->stop();
    log::info("HotkeyService stopped");
}

void HotkeyService::set_suspended(bool suspended) {
    // Must come before sync_grabs, because wanted_grabs reads the flag to return an empty list.
    suspended_ = suspended;
    // Outside ConsumeNative, releases are ignored while suspended, so a ctrl let go in that time
    // would otherwise still count as held afterwards.
    reset_key_tracking(*state_);
    log::debug("HotkeyService suspended: {}", suspended);
    // While suspended no chord is held: a window recording a hotkey must receive it.
    sync_grabs();
}

void HotkeyService::update_actions(const std::vector<domain::ActionDefinition>& actions) {
    action_updates_.fetch_add(1);
    // The qualified name picks the free function; without it the call would find this member. The
    // grabs are synced afterwards because they are built from the new bindings.
    hotkeys::update_actions(*state_, actions);
    sync_grabs();
}

void HotkeyService::apply_hotkey_settings(const config::SettingsSchema& settings) {
    hotkeys::apply_hotkey_settings(*state_, settings);
    sync_grabs();
}

std::vector<std::string> HotkeyService::taken_hotkeys() const {
    std::lock_guard lock(taken_lock_);
    return taken_;
}

// The wanted chords minus the refused ones: with ctrl+k and alt+q wanted and alt+q refused, only
// ctrl+k is returned. The result is empty when stopped or in Passive mode, even if Escape or Enter
// is grabbed there for a while.
std::vector<std::string> HotkeyService::held_hotkeys() const {
    std::vector<std::string> held;
    if (!hooks_ || !running_.load() || !grabbing()) return held;
    auto taken = taken_hotkeys();
    for (const auto& chord : wanted_grabs()) {
        auto text = chord_text(chord);
        if (std::find(taken.begin(), taken.end(), text) == taken.end()) held.push_back(std::move(text));
    }
    return held;
}

// The chords follow from the state at the time of the call, so nothing has to be undone when a
// wait ends; the next refresh simply no longer lists its chord. Suspended or with a poisoned lock,
// the list is empty.
std::vector<platform::GrabChord> HotkeyService::wanted_grabs() const {
    std::vector<platform::GrabChord> chords;
    if (suspended_.load()) return chords;
    auto guard = state_->lock();
    if (!guard) return chords;
    const auto& s = **guard;
    // Escape while it cancels a recording or its processing, so that the program in front
    // (a terminal, where it is a key of its own) never sees it.
    if (escape_cancel_armed(s)) add_chord(chords, "esc", 0);
    // Listening, only these and the Enter of a waiting paste are held, so that the program
    // in front gets the paste and not the line break as well.
    if (!grabbing()) {
        if (s.wait_for_enter) add_chord(chords, "enter", 0);
        return chords;
    }
    add_chord(chords, s.main_key, s.main_modifiers);
    for (const auto& b : s.action_bindings) add_chord(chords, b.key, b.modifiers);
    for (const auto& b : s.fixed)
        if (b) add_chord(chords, b->key, b->modifiers);
    // Listed only while a paste waits for it, so the chord is not requested at other times.
    if (s.wait_for_hotkey && s.paste_trigger_binding)
        add_chord(chords, s.paste_trigger_binding->key, s.paste_trigger_binding->modifiers);
    if (s.wait_for_enter) add_chord(chords, "enter", 0);
    return chords;
}

void HotkeyService::sync_grabs() {
    if (!hooks_ || !running_.load()) return;
    const auto taken = hooks_->refresh_grabs();
    note_taken(taken);
    const platform::GrabChord esc{"esc", 0};
    const auto wanted = wanted_grabs();
    // Escape counts as held only if it is wanted and was not refused.
    const bool escape = std::find(wanted.begin(), wanted.end(), esc) != wanted.end() &&
                        std::find(taken.begin(), taken.end(), esc) == taken.end();
    // escape_held_ remembers the last outcome so that the log gets a line only on a change, not on
    // each sync.
    if (escape_held_.exchange(escape) == escape) return;
    if (escape) log::debug("[hotkeys] Escape held while a cancel is armed");
    else log::debug("[hotkeys] Escape given back");
}

// Warns only about chords that were not in the previous list: from {A} to {A, B} it names B. A
// chord that was freed and is refused again is reported again.
void HotkeyService::note_taken(const std::vector<platform::GrabChord>& taken) {
    std::vector<std::string> texts;
    for (const auto& chord : taken) texts.push_back(chord_text(chord));
    std::vector<std::string> newly;
    {
        std::lock_guard lock(taken_lock_);
        for (const auto& t : texts)
            if (std::find(taken_.begin(), taken_.end(), t) == taken_.end()) newly.push_back(t);
        // The whole list is replaced, so chords that are no longer refused drop out. The warnings
        // are logged after the lock is released.
        taken_ = texts;
    }
    for (const auto& t : newly)
        log::warn("[hotkeys] hotkey {} is taken by another program (its grab was refused)", t);
}

// No value means the event is ignored altogether; Paused still lets it through to matching, where
// the pause hotkey and some actions work.
std::optional<InputGate> HotkeyService::gate() const {
    if (!running_.load() || suspended_.load()) return std::nullopt;
    return pause_->any_pause() ? InputGate::Paused : InputGate::Active;
}

bool HotkeyService::is_own_injected_key(const KeyInput& key) const {
    // The keys of the chords the program sends: Ctrl+C, Ctrl+V, Ctrl+Shift+C/V, Shift+Insert, Enter.
    if (key.name != "c" && key.name != "v" && key.name != "enter" && key.name != "insert") return false;
    // Both conditions are needed: a real key press during an injection is still the user's, and so
    // is a simulated one outside it.
    if (!key.simulated || !clipboard::own_injection_active(std::chrono::steady_clock::now())) return false;
    log::debug("[inject] own key passed by the hotkey hook");
    return true;
}

// Handles auto-repeat: while a key stays down, further presses of it get the first answer again
// without matching. Without this, holding a hotkey would fire it repeatedly or pass for a double
// tap. The state lock is taken anew for each step because match_key_chord takes it itself.
bool HotkeyService::handle_key_press(const MatchContext& ctx, InputGate gate, const KeyInput& key) {
    if (key.is_modifier) {
        if (auto guard = state_->lock()) (*guard)->held_modifiers |= modifier_bit(key.name);
        return false;
    }
    if (key.name.empty()) return false;
    if (auto guard = state_->lock()) {
        const auto& last = (*guard)->last_key;
        // Once another key is pressed, last_key holds that one, so the earlier key is matched
        // afresh if it comes again.
        if (last && last->result != LastKeyResult::Released && last->name == key.name)
            return last->result == LastKeyResult::Consumed;
    }
    const bool consumed = match_key_chord(*state_, ctx, gate, key.name, key.held, false);
    if (auto guard = state_->lock())
        (*guard)->last_key = LastKey{key.name, consumed ? LastKeyResult::Consumed : LastKeyResult::NotConsumed};
    return consumed;
}

bool HotkeyService::on_key_press(const KeyInput& key) {
    auto g = gate();
    if (!g) return false;
    const auto ctx = match_context();
    if (mode_.load() == config::HotkeyMode::ConsumeNative) {
        // In this mode modifier presses are not tracked in held_modifiers; matching relies on the
        // modifiers the event itself carries in held.
        if (key.is_modifier || key.name.empty()) return false;
        // Only the program's own keys pass while it sends them: another sender's
        // simulated chord (a remote desktop, an on-screen keyboard, xdotool) pressed
        // just then is still the user's hotkey, and taken like any other.
        if (is_own_injected_key(key)) return false;
        // Skips the repeat check and leaves last_key alone, as releases of simulated keys are
        // ignored in this mode and could never mark it released.
        if (key.simulated) return match_key_chord(*state_, ctx, *g, key.name, key.held, true);
        return handle_key_press(ctx, *g, key);
    }
    if (is_own_injected_key(key)) return false;
    return handle_key_press(ctx, *g, key);
}

bool HotkeyService::on_key_release(const KeyInput& key) {
    const bool native = mode_.load() == config::HotkeyMode::ConsumeNative;
    if (native) {
        // Only running_ is checked, not suspension, so the release of an Enter that fired a paste
        // is still swallowed if the service was suspended in between.
        if (key.is_modifier || key.simulated || !running_.load()) return false;
    } else {
        if (!gate()) return false;
        if (key.is_modifier) {
            if (auto guard = state_->lock()) (*guard)->held_modifiers &= ~modifier_bit(key.name);
            return false;
        }
    }
    if (key.name.empty()) return false;
    auto guard = state_->lock();
    if (!guard) return false;
    auto& s = **guard;
    // Ends the repeat state, so the next press of this key is matched again.
    if (s.last_key && s.last_key->result != LastKeyResult::Released && s.last_key->name == key.name)
        s.last_key->result = LastKeyResult::Released;
    // Swallows one release only; the name is cleared so that later releases of the same key reach
    // the window in front.
    if (s.release_to_swallow == key.name) {
        s.release_to_swallow.reset();
        return true;
    }
    return false;
}

void HotkeyService::on_button_press(const platform::ButtonInput& button) {
    auto g = gate();
    if (!g) return;
    handle_mouse_button(*state_, match_context(), *g, button.button, button.held);
}

}  // namespace qvx::infrastructure::hotkeys
