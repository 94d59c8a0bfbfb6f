/*
 * Keeps the one progress record of a running download behind a mutex and turns it into the
 * snapshots that a sink receives. begin() fills the record and refuses a second one, the report
 * and stage calls update it, and clear() empties it so that the next begin() can succeed. Each
 * update takes its snapshot under the lock and announces it after the lock is released. Byte
 * reports are throttled by the clock, while begin() and set_stage() announce at once. A cancel
 * only raises a flag in the record, which the download code polls.
 */
#include "infrastructure/speech_server/install_progress.hpp"

#include <algorithm>

#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::speech_server {

std::string_view install_stage_name(InstallStage stage) {
    switch (stage) {
        case InstallStage::DownloadingModel: return "downloading_model";
        case InstallStage::DownloadingServer: return "downloading_server";
        case InstallStage::Finishing: return "finishing";
    }
    // With no default label above, the compiler can warn about a stage without a case; this line
    // covers a value outside the enum.
    return "finishing";
}

nlohmann::ordered_json install_progress_json(const WhisperInstallProgress& progress) {
    nlohmann::ordered_json j;
    j["stage"] = install_stage_name(progress.stage);
    j["downloaded_bytes"] = progress.downloaded_bytes;
    j["total_bytes"] = progress.total_bytes;
    return j;
}

// Each part is capped at its own total, so a surplus in one cannot hide bytes missing in the
// other: 120 of 100 model bytes and 10 of 50 server bytes give 110 of 150.
WhisperInstallProgress InstallProgressSlot::snapshot_of(const DownloadProgress& r) {
    return {r.stage, std::min(r.model_total_bytes, r.model_done_bytes) + std::min(r.server_total_bytes, r.server_done_bytes),
            r.model_total_bytes + r.server_total_bytes};
}

// The sink is copied under the lock and called outside it, so it may call read() or set_sink()
// without deadlocking on the mutex. A sink replaced in between can still get this one call.
void InstallProgressSlot::announce(const std::optional<WhisperInstallProgress>& snapshot) const {
    InstallProgressSink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (snapshot && sink) sink(*snapshot);
}

void InstallProgressSlot::set_sink(InstallProgressSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

Result<void> InstallProgressSlot::begin(std::uint64_t model_total, std::uint64_t server_total) {
    WhisperInstallProgress first;
    {
        std::lock_guard lock(mutex_);
        if (record_) return fail(locale::translate_key("whisper.error.already_downloading"));
        DownloadProgress r;
        r.last_announced = clock_->monotonic_now();
        r.model_total_bytes = model_total;
        r.server_total_bytes = server_total;
        // The first part with bytes to fetch sets the stage: totals 0 and 50 start at
        // DownloadingServer, 0 and 0 at Finishing.
        r.stage = model_total ? InstallStage::DownloadingModel
                              : (server_total ? InstallStage::DownloadingServer : InstallStage::Finishing);
        record_ = r;
        first = snapshot_of(r);
    }
    announce(first);
    return ok();
}

void InstallProgressSlot::clear() {
    std::lock_guard lock(mutex_);
    record_.reset();
}

bool InstallProgressSlot::running() const {
    std::lock_guard lock(mutex_);
    return record_.has_value();
}

std::optional<WhisperInstallProgress> InstallProgressSlot::read() const {
    std::lock_guard lock(mutex_);
    if (!record_) return std::nullopt;
    return snapshot_of(*record_);
}

bool InstallProgressSlot::cancel_requested() const {
    std::lock_guard lock(mutex_);
    return record_ && record_->cancel_requested;
}

void InstallProgressSlot::request_cancel() {
    std::lock_guard lock(mutex_);
    if (record_) record_->cancel_requested = true;
}

// The caller must hold mutex_ and have checked that record_ is set. Numbers held back here stay in
// the record and show up in the next snapshot.
std::optional<WhisperInstallProgress> InstallProgressSlot::throttled_snapshot() {
    auto now = clock_->monotonic_now();
    if (now - record_->last_announced < kProgressAnnounceInterval) return std::nullopt;
    record_->last_announced = now;
    return snapshot_of(*record_);
}

void InstallProgressSlot::report_model(std::uint64_t done, std::uint64_t total) {
    std::optional<WhisperInstallProgress> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (!record_) return;
        record_->model_done_bytes = done;
        record_->model_total_bytes = total;
        snapshot = throttled_snapshot();
    }
    announce(snapshot);
}

void InstallProgressSlot::report_server(std::uint64_t done) {
    std::optional<WhisperInstallProgress> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (!record_) return;
        record_->server_done_bytes = done;
        snapshot = throttled_snapshot();
    }
    announce(snapshot);
}

void InstallProgressSlot::set_stage(InstallStage stage) {
    std::optional<WhisperInstallProgress> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (!record_) return;
        record_->stage = stage;
        // A stage change also restarts the throttle, so byte reports wait a full interval after
        // it.
        record_->last_announced = clock_->monotonic_now();
        snapshot = snapshot_of(*record_);
    }
    announce(snapshot);
}

}  // namespace qvx::infrastructure::speech_server
