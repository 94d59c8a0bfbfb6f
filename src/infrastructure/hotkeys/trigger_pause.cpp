/*
 * Works out whether the global triggers are paused and reports changes.
 * configure_trigger_pause_poller stores the options and evaluates once; the poller thread repeats
 * evaluate_trigger_pause, which turns the options and the foreground program into the automatic
 * flags. publish_trigger_pause_state lays the manual flag over that result and reports only a
 * difference. publish_lock_ is taken before the automatic, published and notifier locks, so code
 * holding one of those must not publish.
 */
#include "infrastructure/hotkeys/trigger_pause.hpp"

#include <pthread.h>

#include <array>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace qvx::infrastructure::hotkeys {

namespace {

struct ReasonNames {
    std::string_view json, log, text_key;
};

// By PauseReason: Manual, Fullscreen, ExcludedApp.
constexpr std::array<ReasonNames, 3> kReasonNames{{
    {"manual", "Manual", "label.trigger_pause_reason_manual"},
    {"fullscreen", "Fullscreen", "label.trigger_pause_reason_fullscreen"},
    {"excluded_app", "ExcludedApp", "label.trigger_pause_reason_app"},
}};

// The enum value is the row number: ExcludedApp (2) reads the third row, so both orders must stay
// the same.
const ReasonNames& names_of(PauseReason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }

}  // namespace

std::string_view pause_reason_json_name(PauseReason reason) { return names_of(reason).json; }
std::string_view pause_reason_log_name(PauseReason reason) { return names_of(reason).log; }
std::string_view pause_reason_text_key(PauseReason reason) { return names_of(reason).text_key; }

TriggerPauseState::TriggerPauseState(std::shared_ptr<desktop::ForegroundAppProvider> provider,
                                     std::chrono::milliseconds period)
    : provider_(provider ? std::move(provider) : std::make_shared<desktop::NoForegroundApp>()), period_(period) {}

TriggerPauseState::~TriggerPauseState() {
    {
        // Set under the lock the poller waits with; otherwise the flag could change between its
        // check and its sleep, and the wake-up would be lost.
        std::lock_guard lock(config_lock_);
        stopping_ = true;
        ++wake_counter_;
    }
    wake_.notify_all();
    // The poller works on a raw pointer to this record, so it must end before the members go.
    if (poller_.joinable()) poller_.join();
}

void TriggerPauseState::set_notifier(std::function<void(const PauseStatePayload&)> notifier) {
    // The same lock is held during a notifier call: replacing waits for a running call, and a
    // notifier that calls set_notifier would block itself.
    std::lock_guard lock(notifier_lock_);
    notifier_ = std::move(notifier);
}

std::vector<std::string> TriggerPauseState::excluded_apps() const {
    std::lock_guard lock(config_lock_);
    return excluded_;
}

void TriggerPauseState::poller_loop() {
    pthread_setname_np(pthread_self(), "trigger-pause-po");
    std::unique_lock lock(config_lock_);
    while (!stopping_) {
        wake_.wait(lock, [&] { return stopping_ || pause_in_fullscreen_ || !excluded_.empty(); });
        if (stopping_) break;
        // evaluate_trigger_pause takes config_lock_ itself, and the mutex is not recursive.
        lock.unlock();
        (void)evaluate_trigger_pause(*this);
        lock.lock();
        // The period, cut short only by the end of the record.
        wake_.wait_for(lock, period_, [&] { return stopping_; });
    }
}

void configure_trigger_pause_poller(const std::shared_ptr<TriggerPauseState>& pause,
                                    std::vector<std::string> excluded_names, bool pause_in_fullscreen) {
    const bool wanted = pause_in_fullscreen || !excluded_names.empty();
    {
        std::lock_guard lock(pause->config_lock_);
        pause->excluded_ = std::move(excluded_names);
        pause->pause_in_fullscreen_ = pause_in_fullscreen;
        // Raised under the same lock as the options, so a snapshot's generation belongs to its
        // options.
        ++pause->config_generation_;
        ++pause->wake_counter_;
    }
    pause->wake_.notify_all();
    // The exchange lets one caller start the thread. It is kept when the options go off later and
    // sleeps until one is on again.
    if (wanted && !pause->poller_started_.exchange(true)) {
        try {
            // A shared_ptr in the thread would keep the record alive, and its destructor, which
            // stops the loop, would never run.
            TriggerPauseState* raw = pause.get();
            pause->poller_ = std::thread([raw] { raw->poller_loop(); });
        } catch (const std::system_error& e) {
            log::error("[trigger_pause] poller spawn failed: {}", e.what());
            pause->poller_started_ = false;
        }
    }
    (void)evaluate_trigger_pause(*pause);
}

std::optional<AutomaticPause> evaluate_trigger_pause(TriggerPauseState& pause) {
    std::vector<std::string> names;
    bool fullscreen = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(pause.config_lock_);
        names = pause.excluded_;
        fullscreen = pause.pause_in_fullscreen_;
        generation = pause.config_generation_.load();
    }
    std::optional<AutomaticPause> result;
    // With both options off the provider is not asked, and the empty result clears an earlier
    // automatic pause.
    if (fullscreen || !names.empty()) {
        auto front = pause.provider_->detect_foreground_app();
        if (front && !front->is_own_process) {
            for (const auto& name : names) {
                if (desktop::app_names_equal(name, front->app_name)) {
                    result = AutomaticPause{PauseReason::ExcludedApp, name};
                    break;
                }
            }
            // An excluded program wins: when it is also full screen, the reason is ExcludedApp
            // with the listed name.
            if (!result && fullscreen && front->is_fullscreen) result = AutomaticPause{PauseReason::Fullscreen, {}};
        }
    }
    {
        std::unique_lock lock(pause.automatic_lock_);
        // Options read at generation 4 when 5 is current make this result stale: the caller gets
        // it, but it is neither stored nor published.
        if (pause.config_generation_.load() != generation) return result;  // a newer configuration takes over
        pause.paused_by_excluded_app = result && result->reason == PauseReason::ExcludedApp;
        pause.paused_by_fullscreen = result && result->reason == PauseReason::Fullscreen;
        pause.automatic_ = result;
    }
    publish_trigger_pause_state(pause);
    return result;
}

namespace {

std::string optional_text(const std::optional<std::string>& s, bool quoted) {
    if (!s) return "None";
    return quoted ? "Some(\"" + *s + "\")" : "Some(" + *s + ")";
}

}  // namespace

void publish_trigger_pause_state(TriggerPauseState& pause) {
    // Held to the end, so two threads cannot compare and notify in crossed order.
    std::lock_guard publishing(pause.publish_lock_);
    std::optional<AutomaticPause> automatic;
    {
        std::lock_guard lock(pause.automatic_lock_);
        automatic = pause.automatic_;
    }
    PauseStatePayload effective;
    // Manual hides an automatic pause: its reason and app show again once manual is off and the
    // state is published.
    if (pause.manual.load()) {
        effective.manual = true;
        effective.reason = PauseReason::Manual;
        effective.text_key = std::string(pause_reason_text_key(PauseReason::Manual));
    } else if (automatic) {
        effective.reason = automatic->reason;
        effective.app = automatic->app;
        effective.text_key = std::string(pause_reason_text_key(automatic->reason));
    }
    {
        std::lock_guard lock(pause.published_lock_);
        if (pause.published_ == effective) return;
        pause.published_ = effective;
    }
    std::optional<std::string> reason;
    if (effective.reason) reason = std::string(pause_reason_log_name(*effective.reason));
    log::info("[trigger_pause] state manual={} reason={} app={}", effective.manual, optional_text(reason, false),
              optional_text(effective.app, true));
    std::lock_guard lock(pause.notifier_lock_);
    // published_lock_ is free by now, so the notifier may read the snapshot.
    if (pause.notifier_) pause.notifier_(effective);
}

PauseStatePayload read_trigger_pause_snapshot(TriggerPauseState& pause) {
    std::lock_guard lock(pause.published_lock_);
    return pause.published_;
}

// The four keys are always written, in this order; a missing value becomes null.
nlohmann::ordered_json serialize_pause_reason(const PauseStatePayload& payload) {
    nlohmann::ordered_json out;
    out["manual"] = payload.manual;
    out["reason"] = payload.reason ? nlohmann::ordered_json(std::string(pause_reason_json_name(*payload.reason)))
                                   : nlohmann::ordered_json();
    out["app"] = payload.app ? nlohmann::ordered_json(*payload.app) : nlohmann::ordered_json();
    out["text_key"] = payload.text_key ? nlohmann::ordered_json(*payload.text_key) : nlohmann::ordered_json();
    return out;
}

}  // namespace qvx::infrastructure::hotkeys
