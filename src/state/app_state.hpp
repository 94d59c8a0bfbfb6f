#pragma once
// AppState: the one shared application state. Every slot is a shared handle
// with its own lock; the record itself never changes after create_app_state.
//
// Slots are declared (and released) in this order: settings, settings path,
// action catalog, connection catalog, provider registry, clipboard, clipboard
// monitor, secret store, history, hotkey service, trigger pause, model catalog,
// quick prompts, user prompts, token tracker, chat history, pending paste,
// retry phrases, strip phrases, audio preview, speech server manager, its
// download progress and progress sink, background transcription, audio
// capture, OS hotkey environment, OS name, application handle. Slots whose
// stores are not built yet are absent.
//
// Lock order: never hold two slot locks except in this order:
// connection catalog, secret store, settings, action catalog; and settings
// before any other catalog.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "infrastructure/model_catalog.hpp"
#include "infrastructure/quick_prompt_catalog.hpp"
#include "infrastructure/user_prompt_catalog.hpp"
#include "state/app_handle.hpp"

namespace qvx::domain {
struct ConnectionCatalog;
}
namespace qvx::application {
class ProviderRegistry;
}
namespace qvx::infrastructure {
struct ActionCatalogStore;
struct SecretStoreService;
struct TokenUsageTracker;
}  // namespace qvx::infrastructure

namespace qvx::state {

using SettingsSlot = std::shared_ptr<Guarded<config::SettingsSchema>>;

struct AppState {
    SettingsSlot settings = std::make_shared<Guarded<config::SettingsSchema>>("Settings lock poisoned: ");
    std::filesystem::path settings_path;
    std::shared_ptr<Guarded<infrastructure::ActionCatalogStore>> action_catalog;
    std::shared_ptr<Guarded<domain::ConnectionCatalog>> connection_catalog;
    std::shared_ptr<Guarded<application::ProviderRegistry>> provider_registry;
    std::shared_ptr<Guarded<infrastructure::SecretStoreService>> secret_store;
    // Model catalog, quick prompts, user prompts: create_app_state puts the opened stores here.
    Slot<infrastructure::ModelCatalog> model_catalog =
        make_slot<infrastructure::ModelCatalog>("Model catalog lock poisoned: ");
    Slot<infrastructure::QuickPromptStore> quick_prompts =
        make_slot<infrastructure::QuickPromptStore>("Quick prompt catalog lock poisoned: ");
    Slot<infrastructure::UserPromptStore> user_prompts =
        make_slot<infrastructure::UserPromptStore>("User prompt catalog lock poisoned: ");
    // The model listing's live-list cache ("<owner>|<endpoint>" → model ids).
    std::shared_ptr<Guarded<std::map<std::string, std::vector<std::string>>>> model_list_cache;
    std::shared_ptr<Guarded<infrastructure::TokenUsageTracker>> token_tracker;
    std::filesystem::path data_dir;
    std::string os_name = "linux";
    AppHandlePtr app_handle;
};

using AppStatePtr = std::shared_ptr<AppState>;

inline Result<Guarded<config::SettingsSchema>::Guard> lock_settings(const AppState& state) {
    return state.settings->lock();
}

inline Result<Guarded<infrastructure::QuickPromptStore>::Guard> lock_quick_prompt_catalog(const AppState& state) {
    return state.quick_prompts->lock();
}

inline Result<Guarded<infrastructure::UserPromptStore>::Guard> lock_user_prompt_catalog(const AppState& state) {
    return state.user_prompts->lock();
}

}  // namespace qvx::state
