#pragma once
// AppState: the one shared application state. Every slot is a shared handle
// with its own lock; the record itself never changes after create_app_state,
// only what stands behind each slot's lock.
//
// Slots are declared (and so released) in this order, the application handle
// last.
//
// Lock order. Whoever holds more than one slot lock takes them in this order
// and never the other way round:
//
//   settings → provider registry → action catalog → connection catalog
//   → secret store → token tracker → history → quick prompts → user prompts
//   → chat history → retry phrases → strip phrases → hotkey service
//   → clipboard monitor → audio preview
//
// The start-up repair of connections and routing defaults, the connection and
// settings commands and the settings side effects all follow it. Slots not in
// the list (model catalog, speech server, the lock-free services) are never
// held together with another lock.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/chat_records.hpp"
#include "infrastructure/chat/chat_store.hpp"
#include "infrastructure/desktop/foreground_app.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/hotkeys/hotkey_service.hpp"
#include "infrastructure/catalogs/model_catalog.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/catalogs/quick_prompt_catalog.hpp"
#include "infrastructure/hotkeys/trigger_pause.hpp"
#include "infrastructure/catalogs/user_prompt_catalog.hpp"
#include "state/app_handle.hpp"
#include "state/services.hpp"

namespace qvx::domain {
struct ConnectionCatalog;
}
namespace qvx::application::providers {
class ProviderRegistry;
}
namespace qvx::application::delivery {
class ClipboardReader;
}
namespace qvx::application::speech {
struct BackgroundSession;
std::shared_ptr<Guarded<std::optional<BackgroundSession>>> make_background_slot();
}  // namespace qvx::application::speech
namespace qvx::infrastructure::catalogs {
struct ActionCatalogStore;
struct TokenUsageTracker;
struct ApiCallCounter;
}  // namespace qvx::infrastructure::catalogs
namespace qvx::infrastructure::secrets {
struct SecretStoreService;
}

namespace qvx::state {

using SettingsSlot = std::shared_ptr<Guarded<config::SettingsSchema>>;

// chat_history.json with the sends still under way per conversation.
using ChatHistory = infrastructure::chat::ChatHistory;

struct AppState {
    SettingsSlot settings = std::make_shared<Guarded<config::SettingsSchema>>("Settings lock poisoned: ");
    std::filesystem::path settings_path;
    std::shared_ptr<Guarded<infrastructure::catalogs::ActionCatalogStore>> action_catalog;
    std::shared_ptr<Guarded<domain::ConnectionCatalog>> connection_catalog;
    std::shared_ptr<Guarded<application::providers::ProviderRegistry>> provider_registry;
    std::shared_ptr<ClipboardService> clipboard = std::make_shared<ClipboardService>();
    Slot<ClipboardMonitor> clipboard_monitor = make_slot<ClipboardMonitor>("Clipboard monitor lock poisoned: ");
    std::shared_ptr<Guarded<infrastructure::secrets::SecretStoreService>> secret_store;
    std::shared_ptr<infrastructure::catalogs::HistorySlot> history =
        std::make_shared<infrastructure::catalogs::HistorySlot>(infrastructure::catalogs::kHistoryLockPrefix);
    // Starts with a service without input; create_app_state puts the real one in.
    std::shared_ptr<Guarded<infrastructure::hotkeys::HotkeyServicePtr>> hotkey_service =
        std::make_shared<Guarded<infrastructure::hotkeys::HotkeyServicePtr>>("Hotkey service lock poisoned: ");
    // Shared with the hotkey service and the trigger threads; locks of its own inside.
    std::shared_ptr<infrastructure::hotkeys::TriggerPauseState> trigger_pause =
        std::make_shared<infrastructure::hotkeys::TriggerPauseState>(nullptr);
    Slot<infrastructure::catalogs::ModelCatalog> model_catalog =
        make_slot<infrastructure::catalogs::ModelCatalog>("Model catalog lock poisoned: ");
    Slot<infrastructure::catalogs::QuickPromptStore> quick_prompts =
        make_slot<infrastructure::catalogs::QuickPromptStore>("Quick prompt catalog lock poisoned: ");
    Slot<infrastructure::catalogs::UserPromptStore> user_prompts =
        make_slot<infrastructure::catalogs::UserPromptStore>("User prompt catalog lock poisoned: ");
    std::shared_ptr<Guarded<infrastructure::catalogs::TokenUsageTracker>> token_tracker;
    Slot<ChatHistory> chat_history = make_slot<ChatHistory>("Chat history lock poisoned: ");
    std::shared_ptr<PendingPasteSlot> pending_paste = std::make_shared<PendingPasteSlot>();
    Slot<infrastructure::catalogs::UserRetryPhrasesStore> retry_phrases =
        make_slot<infrastructure::catalogs::UserRetryPhrasesStore>("User retry phrases lock poisoned: ");
    Slot<infrastructure::catalogs::UserStripPhrasesStore> strip_phrases =
        make_slot<infrastructure::catalogs::UserStripPhrasesStore>("User strip phrases lock poisoned: ");
    Slot<std::optional<AudioPreviewSession>> audio_preview =
        make_slot<std::optional<AudioPreviewSession>>("Audio preview session lock poisoned: ");
    // The local speech server's manager (none until create_app_state opens it) and the
    // record of a running model or server download, shared with the manager.
    std::shared_ptr<Guarded<std::unique_ptr<infrastructure::speech_server::WhisperManager>>> whisper_manager =
        std::make_shared<Guarded<std::unique_ptr<infrastructure::speech_server::WhisperManager>>>(
            "Whisper manager lock poisoned: ");
    std::shared_ptr<infrastructure::speech_server::InstallProgressSlot> whisper_download_progress =
        std::make_shared<infrastructure::speech_server::InstallProgressSlot>(
            shared_default_clock());
    // The status as the manager last reported it, answered while a start holds the manager.
    std::shared_ptr<infrastructure::speech_server::ServerStatusBoard> whisper_status_board =
        std::make_shared<infrastructure::speech_server::ServerStatusBoard>();
    // The one background-transcription session of a long dictation (segmenter and worker).
    std::shared_ptr<Guarded<std::optional<application::speech::BackgroundSession>>> background_transcription =
        application::speech::make_background_slot();
    // The capture engine; create_app_state builds it on the platform's sound server.
    std::shared_ptr<CaptureService> audio_capture;
    std::shared_ptr<OsHotkeyEnvironment> os_hotkey_env = std::make_shared<LinuxHotkeyEnvironment>();
    // The program in front (for the trigger pause) and the open programs; stateless, no lock.
    std::shared_ptr<infrastructure::desktop::ForegroundAppProvider> foreground_app =
        std::make_shared<infrastructure::desktop::NoForegroundApp>();
    // The model listing's live-list cache ("<owner>|<endpoint>" → model ids).
    std::shared_ptr<Guarded<std::map<std::string, std::vector<std::string>>>> model_list_cache;
    // What the action pipeline reads of the clipboard (empty: every read fails as busy).
    std::shared_ptr<Guarded<std::shared_ptr<application::delivery::ClipboardReader>>> clipboard_reader =
        std::make_shared<Guarded<std::shared_ptr<application::delivery::ClipboardReader>>>("Clipboard lock poisoned: ");
    // Provider calls counted per local day against the daily limit.
    std::shared_ptr<Guarded<infrastructure::catalogs::ApiCallCounter>> api_call_counter;
    std::filesystem::path data_dir;
    std::string os_name = "linux";
    AppHandlePtr app_handle;
};

using AppStatePtr = std::shared_ptr<AppState>;

inline Result<Guarded<config::SettingsSchema>::Guard> lock_settings(const AppState& state) {
    return state.settings->lock();
}

inline Result<Guarded<infrastructure::catalogs::QuickPromptStore>::Guard> lock_quick_prompt_catalog(const AppState& state) {
    return state.quick_prompts->lock();
}

inline Result<Guarded<infrastructure::catalogs::UserPromptStore>::Guard> lock_user_prompt_catalog(const AppState& state) {
    return state.user_prompts->lock();
}

inline auto lock_hotkey_service(const AppState& state) { return state.hotkey_service->lock(); }
inline auto lock_clipboard_monitor(const AppState& state) { return state.clipboard_monitor->lock(); }
inline auto lock_history_store(const AppState& state) { return state.history->lock(); }
inline auto lock_chat_history(const AppState& state) { return state.chat_history->lock(); }
inline auto lock_user_retry_phrases(const AppState& state) { return state.retry_phrases->lock(); }
inline auto lock_user_strip_phrases(const AppState& state) { return state.strip_phrases->lock(); }
inline auto lock_audio_preview(const AppState& state) { return state.audio_preview->lock(); }

}  // namespace qvx::state
