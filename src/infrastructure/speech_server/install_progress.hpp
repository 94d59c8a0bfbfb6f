#pragma once
// The one record of a running model or server download (or install), shared by the
// application state and the speech server manager behind a short-held lock, with its
// snapshot for the front end and the sink that announces it ("whisper-install-progress").
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace qvx::infrastructure::speech_server {

enum class InstallStage { DownloadingModel, DownloadingServer, Finishing };
std::string_view install_stage_name(InstallStage stage);  // "downloading_model", ...

struct DownloadProgress {
    Clock::MonoTime last_announced{};
    std::uint64_t model_total_bytes = 0;
    std::uint64_t model_done_bytes = 0;
    std::uint64_t server_total_bytes = 0;
    std::uint64_t server_done_bytes = 0;
    bool cancel_requested = false;
    InstallStage stage = InstallStage::Finishing;
};

struct WhisperInstallProgress {
    InstallStage stage = InstallStage::Finishing;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
};
nlohmann::ordered_json install_progress_json(const WhisperInstallProgress& progress);

using InstallProgressSink = std::function<void(const WhisperInstallProgress&)>;

inline constexpr std::chrono::milliseconds kProgressAnnounceInterval{500};

// The slot: at most one record while a download or installation runs.
class InstallProgressSlot {
public:
    explicit InstallProgressSlot(std::shared_ptr<Clock> clock, InstallProgressSink sink = {})
        : clock_(std::move(clock)), sink_(std::move(sink)) {}

    void set_sink(InstallProgressSink sink);
    // Puts a new record in, or fails with "A download is already in progress" (its locale text).
    Result<void> begin(std::uint64_t model_total, std::uint64_t server_total);
    void clear();
    bool running() const;
    std::optional<WhisperInstallProgress> read() const;
    bool cancel_requested() const;
    // Sets the cancel flag of a running record; nothing when none runs.
    void request_cancel();
    void report_model(std::uint64_t done, std::uint64_t total);
    void report_server(std::uint64_t done);
    void set_stage(InstallStage stage);

private:
    static WhisperInstallProgress snapshot_of(const DownloadProgress& record);
    void announce(const std::optional<WhisperInstallProgress>& snapshot) const;
    std::optional<WhisperInstallProgress> throttled_snapshot();

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::optional<DownloadProgress> record_;
    InstallProgressSink sink_;
};

}  // namespace qvx::infrastructure::speech_server
