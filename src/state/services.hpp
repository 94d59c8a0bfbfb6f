#pragma once
// The long-running services the application state holds a slot for: the
// clipboard and its monitor, the pending paste, the
// audio preview and capture, the local speech server and the operating
// system's hotkey environment. Each is an interface here with an idle
// implementation, so the start-up and exit sequences run every step in order;
// the subsystems replace the idle ones with the real services.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_schema.hpp"
#include "core/result.hpp"
#include "domain/action_definition.hpp"
#include "infrastructure/audio/capture_records.hpp"
#include "infrastructure/audio_gen/preview_store.hpp"
#include "infrastructure/clipboard/clipboard_service.hpp"
#include "infrastructure/os_hotkey_env/os_hotkey_environment.hpp"
#include "infrastructure/clipboard/pending_paste.hpp"

namespace qvx::state {

// ---- hotkeys ----
// The hotkey service and the trigger pause live in infrastructure/hotkeys and
// infrastructure/trigger_pause.

// ---- clipboard ----

// The program's clipboard handle (infrastructure/clipboard_service.hpp).
using ClipboardService = infrastructure::clipboard::ClipboardService;

// A clipboard snapshot as the monitor last saw it.
struct ClipboardSnapshot {
    std::string text;
    std::uint64_t hash = 0;
};

struct ClipboardMonitor {
    std::shared_ptr<ClipboardService> clipboard;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    ClipboardSnapshot last_seen;
    std::shared_ptr<std::mutex> list_lock = std::make_shared<std::mutex>();
    std::thread thread;

    ClipboardMonitor() = default;
    ClipboardMonitor(ClipboardMonitor&&) = default;
    ~ClipboardMonitor() {
        if (stop) *stop = true;
        if (thread.joinable()) thread.join();
    }
};

// ---- pending paste ----

// The result waiting for its paste trigger (infrastructure/pending_paste.hpp).
using PendingPasteSlot = infrastructure::clipboard::PendingPasteStore;

// ---- audio and speech ----

using AudioPreviewSession = infrastructure::audio_gen::AudioPreviewSession;
struct BackgroundTranscription {};

// The capture engine (infrastructure/audio/capture_records.hpp).
using CaptureService = infrastructure::audio::CaptureService;

struct DownloadProgress {
    std::string stage;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};

// Emits "whisper-install-progress".
class SpeechProgressSink {
public:
    virtual ~SpeechProgressSink() = default;
    virtual void emit(const DownloadProgress& progress) = 0;
};

enum class SpeechServerVariant { Cpu, Cuda, OpenBlas };

class SpeechServerManager {
public:
    virtual ~SpeechServerManager() = default;
    virtual bool server_binary_present() const = 0;
    // Starts the server (falling back to the CPU build); the port on success.
    virtual Result<std::uint16_t> start_server_with_fallback() = 0;
    virtual void stop() = 0;
    virtual std::optional<std::string> installed_model_file() const = 0;
    virtual std::optional<SpeechServerVariant> installed_variant() const = 0;
};

// Knows what is on disk; starting a server is not available on this platform yet.
class IdleSpeechServerManager : public SpeechServerManager {
public:
    IdleSpeechServerManager(std::optional<std::string> model_file, std::optional<SpeechServerVariant> variant)
        : model_file_(std::move(model_file)), variant_(variant) {}
    bool server_binary_present() const override { return false; }
    Result<std::uint16_t> start_server_with_fallback() override { return fail("speech server not available"); }
    void stop() override {}
    std::optional<std::string> installed_model_file() const override { return model_file_; }
    std::optional<SpeechServerVariant> installed_variant() const override { return variant_; }

private:
    std::optional<std::string> model_file_;
    std::optional<SpeechServerVariant> variant_;
};

// ---- operating-system hotkey environment ----

// infrastructure/os_hotkey_env/os_hotkey_environment.hpp
using OsHotkeyEnvironment = infrastructure::os_hotkey_env::OsHotkeyEnvironment;
using LinuxHotkeyEnvironment = infrastructure::os_hotkey_env::IdleOsHotkeyEnvironment;

}  // namespace qvx::state
