#pragma once
// The pause of all global triggers: by hand, or by itself while one of the
// user's excluded programs or a full-screen window is in front. One shared
// record; a poller thread repeats the automatic check every 500 ms while an
// automatic option is on, and every change of the effective state is
// published once (log line and the notifier: the event and the tray).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include "infrastructure/desktop/foreground_app.hpp"

namespace qvx::infrastructure::hotkeys {

enum class PauseReason { Manual, Fullscreen, ExcludedApp };

std::string_view pause_reason_json_name(PauseReason reason);  // "manual", "fullscreen", "excluded_app"
std::string_view pause_reason_log_name(PauseReason reason);   // Manual, Fullscreen, ExcludedApp
std::string_view pause_reason_text_key(PauseReason reason);

struct PauseStatePayload {
    bool manual = false;
    std::optional<PauseReason> reason;
    std::optional<std::string> app;
    std::optional<std::string> text_key;
    bool operator==(const PauseStatePayload&) const = default;
};

struct AutomaticPause {
    PauseReason reason = PauseReason::Fullscreen;
    std::optional<std::string> app;
};

class TriggerPauseState {
public:
    // The poll period is 500 ms; tests may shorten it.
    explicit TriggerPauseState(std::shared_ptr<desktop::ForegroundAppProvider> provider,
                               std::chrono::milliseconds period = std::chrono::milliseconds(500));
    ~TriggerPauseState();
    TriggerPauseState(const TriggerPauseState&) = delete;
    TriggerPauseState& operator=(const TriggerPauseState&) = delete;

    // Replaces the one notifier (called on every published change, with the
    // publish lock held: it must not publish itself).
    void set_notifier(std::function<void(const PauseStatePayload&)> notifier);

    std::atomic<bool> manual{false};
    std::atomic<bool> paused_by_excluded_app{false};
    std::atomic<bool> paused_by_fullscreen{false};

    // Whether any of the three flags holds (the input gate).
    bool any_pause() const {
        return manual.load() || paused_by_excluded_app.load() || paused_by_fullscreen.load();
    }
    // Inverts the manual flag atomically; gives the new value.
    bool toggle_manual() {
        bool old = manual.load();
        while (!manual.compare_exchange_weak(old, !old)) {
        }
        return !old;
    }

    std::vector<std::string> excluded_apps() const;

private:
    friend void configure_trigger_pause_poller(const std::shared_ptr<TriggerPauseState>&, std::vector<std::string>,
                                               bool);
    friend std::optional<AutomaticPause> evaluate_trigger_pause(TriggerPauseState&);
    friend void publish_trigger_pause_state(TriggerPauseState&);
    friend PauseStatePayload read_trigger_pause_snapshot(TriggerPauseState&);
    void poller_loop();

    std::shared_ptr<desktop::ForegroundAppProvider> provider_;
    std::chrono::milliseconds period_;

    mutable std::mutex config_lock_;
    std::condition_variable wake_;
    std::uint32_t wake_counter_ = 0;
    std::vector<std::string> excluded_;
    bool pause_in_fullscreen_ = false;
    bool stopping_ = false;
    std::atomic<std::uint64_t> config_generation_{0};

    std::mutex automatic_lock_;
    std::optional<AutomaticPause> automatic_;

    std::mutex published_lock_;
    PauseStatePayload published_;

    std::mutex notifier_lock_;
    std::function<void(const PauseStatePayload&)> notifier_;

    std::mutex publish_lock_;
    std::atomic<bool> poller_started_{false};
    std::thread poller_;
};

// Stores the configuration, starts the "trigger-pause-poller" thread the first
// time an option is on, wakes it, and evaluates once so a change shows at once.
void configure_trigger_pause_poller(const std::shared_ptr<TriggerPauseState>& pause,
                                    std::vector<std::string> excluded_names, bool pause_in_fullscreen);
// The automatic check; stores and publishes its result.
std::optional<AutomaticPause> evaluate_trigger_pause(TriggerPauseState& pause);
// Publishes the effective state when it differs from the last published one.
void publish_trigger_pause_state(TriggerPauseState& pause);
PauseStatePayload read_trigger_pause_snapshot(TriggerPauseState& pause);
nlohmann::ordered_json serialize_pause_reason(const PauseStatePayload& payload);

}  // namespace qvx::infrastructure::hotkeys
