/*
 * Turns the callbacks of a capture worker into window events, a user notice and calls into a
 * background session. The background hooks sit in one process-wide slot behind a mutex; each block
 * copies them out, so a hook runs with the mutex released. The window senders hold the application
 * weakly and do nothing once it is gone.
 */
#include "commands/dictation/recording_sink.hpp"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/action_error.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::dictation {

namespace {

std::mutex& background_hooks_mutex() {
    static std::mutex m;
    return m;
}
RecordingBackgroundHooks& background_hooks_slot() {
    static RecordingBackgroundHooks hooks;
    return hooks;
}

constexpr const char* kRecordingOverlayLabel = "recording-overlay";

}  // namespace

std::string_view background_cancel_reason_name(BackgroundCancelReason reason) {
    switch (reason) {
        case BackgroundCancelReason::User: return "user";
        case BackgroundCancelReason::Replaced: return "replaced";
        case BackgroundCancelReason::Disposed: return "disposed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new reason is left unhandled.
    return "disposed";
}

void set_recording_background_hooks(RecordingBackgroundHooks hooks) {
    std::lock_guard lock(background_hooks_mutex());
    background_hooks_slot() = std::move(hooks);
}

// Hands out a copy, so a hook may replace the installed hooks without deadlocking on the mutex.
RecordingBackgroundHooks recording_background_hooks() {
    std::lock_guard lock(background_hooks_mutex());
    return background_hooks_slot();
}

RecordingEventSink window_event_sink(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    return [weak](const std::string& event, const nlohmann::ordered_json& payload, const std::optional<std::string>& window) {
        auto app = weak.lock();
        if (!app || !app->platform.windows) return;
        if (window) (void)app->windows().emit_to(*window, event, payload);
        else (void)app->windows().emit_all(event, payload);
    };
}

RecordingNotice window_notice(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    return [weak](const std::string& text) {
        if (auto app = weak.lock()) application::action_orchestrator::show_refusal_notice(app, text);
    };
}

std::optional<double> overlay_level_value(float level, float gain) {
    const float product = level * gain;
    // NaN is tested first because std::min(NaN, 1.0f) returns NaN. Level 0.5 with gain 3 gives 1.5
    // and is shown as 1; positive infinity is also cut to 1, so only negative infinity ends as
    // none.
    const float value = std::isnan(product) ? 1.0f : std::min(product, 1.0f);
    if (!std::isfinite(value)) return std::nullopt;
    return static_cast<double>(value);
}

RecordingSink::RecordingSink(RecordingEventSink events, std::string recording_id, std::optional<std::string> background,
                             float waveform_gain, bool overlay, RecordingNotice notice)
    : events_(std::move(events)),
      recording_id_(std::move(recording_id)),
      background_(std::move(background)),
      waveform_gain_(waveform_gain),
      overlay_(overlay),
      notice_(std::move(notice)) {}

void RecordingSink::on_level(float level) {
    if (!overlay_ || !events_) return;
    const auto value = overlay_level_value(level, waveform_gain_);
    // A level that is none still goes out, as a JSON null, so the overlay receives one event per
    // reading.
    nlohmann::ordered_json payload = {{"level", value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr)}};
    events_("overlay-amplitude", payload, std::string(kRecordingOverlayLabel));
}

void RecordingSink::on_samples(std::span<const std::int16_t> samples, bool discontinuity) {
    on_gained_samples(samples, {}, discontinuity);
}

void RecordingSink::on_gained_samples(std::span<const std::int16_t> samples, std::span<const float> gain,
                                      bool discontinuity) {
    // feeding_ is a latch: nothing sets it back to true, so a session that has refused one block
    // gets no more.
    if (!background_ || !feeding_) return;
    const auto hooks = recording_background_hooks();
    // Without an installed feed hook the result is false, which ends the feeding for the whole
    // recording even if a hook is installed later.
    feeding_ = hooks.feed_samples ? hooks.feed_samples(*background_, chunk_seq_, samples, gain, discontinuity) : false;
    // Counts blocks offered, the refused one included: the first block goes out as 0, and a
    // refusal of block 4 leaves the counter at 5.
    ++chunk_seq_;
}

void RecordingSink::on_countdown(std::uint64_t remaining_seconds) {
    if (!overlay_ || !events_) return;
    events_("overlay-countdown", nlohmann::ordered_json{{"remaining", remaining_seconds}}, std::string(kRecordingOverlayLabel));
}

void RecordingSink::on_limit_reached() {
    if (!events_) return;
    events_("recording-limit-reached", nlohmann::ordered_json{{"recording_id", recording_id_}}, std::nullopt);
}

void RecordingSink::on_input_lost(const std::string& reason) {
    (void)reason;  // the worker has logged it
    // The take so far is kept and goes on as a stopped recording would: the notice says both.
    if (notice_) notice_(infrastructure::locale::translate_key("error.mic_lost_recording_used"));
}

}  // namespace qvx::commands::dictation
