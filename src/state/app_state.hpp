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
#include <memory>
#include <string>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "state/app_handle.hpp"

namespace qvx::state {

using SettingsSlot = std::shared_ptr<Guarded<config::SettingsSchema>>;

struct AppState {
    SettingsSlot settings = std::make_shared<Guarded<config::SettingsSchema>>("Settings lock poisoned: ");
    std::filesystem::path settings_path;
    std::filesystem::path data_dir;
    std::string os_name = "linux";
    AppHandlePtr app_handle;
};

using AppStatePtr = std::shared_ptr<AppState>;

inline Result<Guarded<config::SettingsSchema>::Guard> lock_settings(const AppState& state) {
    return state.settings->lock();
}

}  // namespace qvx::state
