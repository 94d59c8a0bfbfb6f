#pragma once
// The global input service: one input thread of the platform's input hooks,
// in the mode of the settings (passive listens; the grab and native modes take
// the bound chords from the program in front), handing every key and button
// to the matching. Lives in the hotkey-service slot of the application state;
// callers hold that slot's lock around start and stop.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings_schema.hpp"
#include "infrastructure/hotkeys/hotkey_matching.hpp"
#include "platform/input_hooks.hpp"

namespace qvx::infrastructure::hotkeys {

class HotkeyService {
public:
    HotkeyService(HotkeyStatePtr state, std::shared_ptr<TriggerPauseState> pause,
                  std::shared_ptr<platform::InputHooks> hooks, std::shared_ptr<Clock> clock = shared_default_clock());
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    // The callback every accepted trigger runs on its own thread (no id: the main trigger).
    void set_trigger_callback(TriggerCallback callback);
    // Which of the program's windows has the focus and owns Escape (read on every Enter and Escape).
    void set_focus_source(std::function<WindowFocus()> focus);

    // Starts capture in the mode; nothing when already running.
    void start(config::HotkeyMode mode);
    void stop();
    bool running() const { return running_.load(); }
    config::HotkeyMode mode() const { return mode_.load(); }

    // While suspended every key and button passes unhandled.
    void set_suspended(bool suspended);
    bool suspended() const { return suspended_.load(); }

    void update_actions(const std::vector<domain::ActionDefinition>& actions);
    // How often the action bindings were replaced since start.
    std::uint64_t action_updates() const { return action_updates_.load(); }
    void apply_hotkey_settings(const config::SettingsSchema& settings);

    // The canonical hotkeys another program holds (refused grabs), as of the last grab.
    std::vector<std::string> taken_hotkeys() const;
    // The canonical hotkeys this program's own grabs hold now (none unless it grabs).
    std::vector<std::string> held_hotkeys() const;

    const HotkeyStatePtr& state() const { return state_; }
    const std::shared_ptr<TriggerPauseState>& pause() const { return pause_; }
    TriggerCallbackPtr callback() const;

    // The input thread's entry points (the platform calls them through the handlers).
    bool on_key_press(const platform::KeyInput& key);
    bool on_key_release(const platform::KeyInput& key);
    void on_button_press(const platform::ButtonInput& button);

private:
    MatchContext match_context() const;
    std::optional<InputGate> gate() const;
    bool handle_key_press(const MatchContext& ctx, InputGate gate, const platform::KeyInput& key);
    bool is_own_injected_key(const platform::KeyInput& key) const;
    // Asks the hooks to grab the current set again (grab and native modes).
    void sync_grabs();
    void note_taken(const std::vector<platform::GrabChord>& taken);
    std::vector<platform::GrabChord> wanted_grabs() const;
    bool grabbing() const;

    HotkeyStatePtr state_;
    std::shared_ptr<TriggerPauseState> pause_;
    std::shared_ptr<platform::InputHooks> hooks_;
    std::shared_ptr<Clock> clock_;

    mutable std::mutex callback_lock_;
    TriggerCallbackPtr callback_;
    std::function<WindowFocus()> focus_;

    std::mutex run_lock_;  // start and stop
    std::atomic<bool> running_{false};
    std::atomic<bool> suspended_{false};
    std::atomic<std::uint64_t> action_updates_{0};
    std::atomic<config::HotkeyMode> mode_{config::HotkeyMode::Passive};

    mutable std::mutex taken_lock_;
    std::vector<std::string> taken_;
    std::atomic<bool> escape_held_{false};  // for the log of the Escape grab's changes
};

using HotkeyServicePtr = std::unique_ptr<HotkeyService>;

// "<ctrl>+<alt>+v" for a chord.
std::string chord_text(const platform::GrabChord& chord);

}  // namespace qvx::infrastructure::hotkeys
