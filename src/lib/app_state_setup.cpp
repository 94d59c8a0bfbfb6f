/*
 * Builds the program's shared state once at start. create_app_state loads settings and catalogs
 * from the data folder, lets the repair step bring them into line, moves them into the slots of
 * AppState and then wires up the services that use those slots. The order counts, because later
 * steps take pointers, paths and settings that earlier ones prepared. The lambdas that reach back
 * to the app handle or to the state hold weak pointers, so they do not keep either alive. Problems
 * found on the way are collected and shown to the user as notices at the end.
 */
#include "lib/app_state_setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/speech/background_stt_source.hpp"
#include "application/connections/connection_models.hpp"
#include "application/providers/custom_api_factory.hpp"
#include "infrastructure/audio/input_source.hpp"
#include "infrastructure/os_hotkey_env/linux_hotkey_environment.hpp"
#include "application/delivery/desktop_clipboard_reader.hpp"
#include "application/connections/connection_rules.hpp"
#include "application/connections/connection_startup.hpp"
#include "application/providers/provider_presets.hpp"
#include "application/providers/provider_registry.hpp"
#include "commands/hotkeys/hotkey_commands.hpp"
#include "commands/save_error.hpp"
#include "commands/dictation/recording_background.hpp"
#include "commands/speech_server/whisper_commands.hpp"
#include "config/settings_file.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/action_repair.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "infrastructure/desktop/desktop_foreground_app.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/model_catalog.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/catalogs/prompt_catalogs.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "infrastructure/speech_server/speech_server_files.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "lib/notices.hpp"

namespace qvx::lib {

namespace fs = std::filesystem;

// The result is what the actions are checked against at start, so a new program-wide hotkey or
// mouse trigger has to be added to these lists as well.
SystemTriggerTexts collect_system_trigger_texts(const config::SettingsSchema& settings) {
    SystemTriggerTexts texts;
    // The main hotkey is a plain value and goes in as it stands; the others are optional, and just
    // those that are set follow.
    texts.hotkeys.push_back(settings.actions.main_trigger.hotkey);
    for (const auto* hotkey : {&settings.prompt_library_hotkey, &settings.chat_hotkey, &settings.repaste_hotkey,
                               &settings.pause_hotkey})
        if (*hotkey) texts.hotkeys.push_back(**hotkey);
    for (const auto* trigger : {&settings.actions.main_trigger.mouse_trigger, &settings.prompt_library_mouse_trigger,
                                &settings.chat_mouse_trigger, &settings.repaste_mouse_trigger,
                                &settings.pause_mouse_trigger})
        if (*trigger) texts.mouse_triggers.push_back(**trigger);
    return texts;
}

// Forwards to the command layer. create_app_state makes the hotkey service but does not call this.
void refresh_hotkey_registrations(state::AppState& app_state) { commands::hotkeys::refresh_hotkey_registrations(app_state); }

namespace {

// Secret custom-field values found in connections.json go to the credential store.
domain::SecretFieldStore secret_field_hook(const std::shared_ptr<platform::SecretStore>& backend) {
    // Without a credential store the caller gets an empty hook instead of one that fails on each
    // value.
    if (!backend) return {};
    // The lambda owns a share of the backend, so the store lives at least as long as the hook.
    return [backend](const std::string& connection_id, const std::string& field, const std::string& value) {
        using infrastructure::secrets::kCustomFieldsCategory;
        auto existing = infrastructure::secrets::check_existing_secret_readable(*backend, connection_id, kCustomFieldsCategory);
        // A secret that exists but cannot be read ends the attempt. Going on would store a new map
        // without the fields already kept there.
        if (!existing) return false;
        nlohmann::json map = nlohmann::json::object();
        if (*existing) {
            auto parsed = nlohmann::json::parse(**existing, nullptr, false);
            // Parsing does not throw here; text that is not a JSON object leaves the empty map in
            // place.
            if (parsed.is_object()) map = std::move(parsed);
        }
        // All custom fields of a connection share one secret, so the map is extended and written
        // back whole: {"a":"1"} and the field "b" with "2" give {"a":"1","b":"2"}. The hook
        // reports true once the store has accepted it.
        map[field] = value;
        return infrastructure::secrets::store_connection_secret(*backend, connection_id, kCustomFieldsCategory, map.dump())
            .has_value();
    };
}

application::providers::ModelCatalogView model_catalog_view(const fs::path& catalog_path) {
    application::providers::ModelCatalogView view;
    // Both lambdas copy the path. The parameter refers to a member of the caller's catalog, which
    // is moved away later in the start, while the view may still be in use.
    view.models_for_provider = [catalog_path](std::string_view provider) {
        return infrastructure::catalogs::catalog_models_for_provider(catalog_path, provider);
    };
    view.model_details_for_provider = [catalog_path](std::string_view provider) {
        return infrastructure::catalogs::catalog_model_details_for_provider(catalog_path, provider);
    };
    return view;
}

void queue_corrupt_catalog_notice(state::AppHandle& app, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::string joined;
    // One notice names them all, as in "Actions, Connections".
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    namespace locale = infrastructure::locale;
    std::string text = locale::fill_placeholder(locale::translate_key("warn.catalog_corrupt"), "{catalogs}", joined);
    log::warn("{}", text);
    emit_or_queue_action_error(app, make_startup_notice(text));
}

// Told once per start: the values stay in connections.json and move at a later start.
void queue_secrets_held_notice(state::AppHandle& app, std::size_t held) {
    if (held == 0) return;
    namespace locale = infrastructure::locale;
    std::string text = locale::translate_key("warn.secrets_kept_in_file");
    log::warn("{}", text);
    emit_or_queue_action_error(app, make_startup_notice(text));
}

// A stored endpoint the start-up check cleared: the user is told which one and why.
void queue_cleared_endpoint_notices(state::AppHandle& app,
                                    const std::vector<application::connections::ClearedEndpoint>& cleared) {
    namespace locale = infrastructure::locale;
    for (const auto& c : cleared) {
        std::string text = locale::translate_key("warn.endpoint_cleared");
        // A connection without a display name is named by its id, so the user can still tell which
        // one is meant.
        text = locale::fill_placeholder(text, "{name}", c.display_name.empty() ? c.connection_id : c.display_name);
        text = locale::fill_placeholder(text, "{url}", c.endpoint_url);
        text = locale::fill_placeholder(text, "{reason}", c.reason);
        emit_or_queue_action_error(app, make_startup_notice(text));
    }
}

// Compares whole path components, not characters, so "/data2/x" is not inside "/data". The folder
// itself counts as inside.
bool is_inside_folder(const fs::path& path, const fs::path& folder) {
    // Resolves "." and ".." in the text alone, without touching the disk; symbolic links are not
    // followed.
    const fs::path p = path.lexically_normal();
    const fs::path f = folder.lexically_normal();
    auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    // The path is inside when the folder's components run out first. A folder written "/data/"
    // ends in an empty component, which differs from the "x" of "/data/x"; the second test accepts
    // exactly that last empty component.
    return fi == f.end() || (std::next(fi) == f.end() && fi->empty());
}

// Told once per start: a data folder that cannot be written keeps no change. The notice
// and the save errors that follow go away once a save into the folder succeeds.
void watch_data_folder_saves(const state::AppHandlePtr& app, const fs::path& data_dir) {
    (void)commands::take_save_notice_shown();  // a fresh start shows no such notice yet
    // The listener stays registered after this function returns, so it must not keep the app
    // handle alive.
    std::weak_ptr<state::AppHandle> weak = app;
    set_saved_file_listener([weak, data_dir](const fs::path& target) {
        // The folder is tested first because the second call takes the flag: a save somewhere else
        // must not use it up while the notice is still on screen.
        if (!is_inside_folder(target, data_dir) || !commands::take_save_notice_shown()) return;
        if (auto handle = weak.lock()) clear_save_notices(*handle);
    });
    auto writable = check_folder_writable(data_dir);
    // A writable folder needs no notice now; the listener set above stays in place for save errors
    // that come later.
    if (writable) return;
    namespace locale = infrastructure::locale;
    std::string text = locale::fill_placeholder(locale::translate_key("warn.data_folder_not_writable"), "{folder}",
                                                data_dir.string());
    text = locale::fill_placeholder(text, "{error}", writable.error());
    log::error("{}", text);
    auto notice = make_startup_notice(text);
    notice["level"] = "error";
    notice["category"] = "save";
    // Sets the flag that the listener above takes, so the first successful save into the folder
    // clears this notice.
    commands::note_save_notice_shown();
    emit_or_queue_action_error(*app, notice);
}

}  // namespace

// A lock that cannot be taken does not stop the start: each one is tested, and its step is
// skipped, which leaves that part of the state as it was. Optional platform parts are handled
// alike where they are tested. The caller gets the state after all steps have run.
state::AppStatePtr create_app_state(const state::AppHandlePtr& app, const fs::path& data_dir) {
    auto app_state = std::make_shared<state::AppState>();
    app_state->data_dir = data_dir;
    app_state->app_handle = app;
    // Must come before the trigger pause state is made further down, which takes this pointer.
    // Without a desktop the member keeps the value AppState gave it.
    if (app->platform.desktop)
        app_state->foreground_app =
            infrastructure::desktop::make_desktop_foreground_app(app->platform.desktop, static_cast<std::int64_t>(::getpid()));
    app_state->audio_capture = infrastructure::audio::make_capture_service(
        infrastructure::audio::make_audio_input_context(app->platform.audio_input));
    // AppState already holds the clipboard object; here it receives its platform parts. The reader
    // below and the clipboard monitor later share this same object, so they see the same parts.
    app_state->clipboard->clipboard = app->platform.clipboard;
    app_state->clipboard->keys = app->platform.keys;
    app_state->clipboard->desktop = app->platform.desktop;
    app_state->clipboard->clock = app->platform.clock;
    if (app->platform.clipboard) {
        if (auto reader = app_state->clipboard_reader->lock())
            **reader = std::make_shared<application::delivery::DesktopClipboardReader>(app_state->clipboard);
    }

    // Kept local for now: the names of damaged prompt catalogs are asked for further down, before
    // the stores are moved into their slots.
    auto prompts = infrastructure::catalogs::open_prompt_catalogs(data_dir);

    log::info("[create_app_state] Loading settings...");
    app_state->settings_path = data_dir / "settings.json";
    // This local copy serves the whole function. The shared one is filled from it later and is the
    // one handed to the repair step, so values read from the local copy are those found in the
    // file.
    config::SettingsSchema settings = config::load_settings(app_state->settings_path);
    log::info("[create_app_state] Settings loaded from {}", app_state->settings_path.string());

    log::info("[create_app_state] Creating model catalog...");
    // Stays local until the provider registry has been built, because its path is needed there.
    auto model_catalog = infrastructure::catalogs::make_model_catalog(data_dir);

    app_state->secret_store = infrastructure::secrets::make_secret_store_slot(app->platform.secrets);
    if (auto history = app_state->history->lock()) (*history)->set_max_entries(settings.history.max_entries);

    auto actions = infrastructure::catalogs::load_action_catalog(data_dir / "actions.json", config::desktop_folder_path());
    {
        // Needs both settings and actions loaded, and runs while the actions are still local,
        // before anything else can reach them through the shared slot.
        auto triggers = collect_system_trigger_texts(settings);
        infrastructure::catalogs::sanitize_system_trigger_conflicts(actions, triggers.hotkeys, triggers.mouse_triggers);
    }

    const auto connections_path = data_dir / std::string(infrastructure::catalogs::kConnectionsFileName);
    // The hook is passed in so that secrets found in the file can move to the credential store
    // during opening. The result also tells how many stayed in the file and which endpoints were
    // cleared; both are reported at the end.
    auto connections =
        application::connections::open_connection_catalog_at_startup(connections_path, secret_field_hook(app->platform.secrets));

    std::vector<std::string> corrupt;
    if (actions.catalog_was_corrupt) corrupt.emplace_back("Actions");
    if (connections.was_corrupt) corrupt.emplace_back("Connections");
    // Has to run before the two moves below, which empty the prompt stores it looks at.
    for (auto& name : infrastructure::catalogs::corrupt_prompt_catalog_names(prompts)) corrupt.push_back(std::move(name));
    if (auto guard = app_state->quick_prompts->lock()) **guard = std::move(prompts.quick_prompts);
    if (auto guard = app_state->user_prompts->lock()) **guard = std::move(prompts.user_prompts);

    app_state->action_catalog =
        std::make_shared<Guarded<infrastructure::catalogs::ActionCatalogStore>>("Action catalog lock poisoned: ",
                                                                      std::move(actions));
    // Just the catalog member is moved out; the held secrets and cleared endpoints are still read
    // from connections at the end.
    app_state->connection_catalog = infrastructure::catalogs::make_connection_catalog_slot(std::move(connections.catalog));
    if (auto monitor = state::lock_clipboard_monitor(*app_state)) {
        (*monitor)->clipboard = app_state->clipboard;
        (*monitor)->last_seen.text = "Your clipboard is ready. Ctrl+C any text or type to transform it with AI.";
    }
    // Read-only settings are logged and the start goes on with them.
    if (settings.read_only)
        log::warn(
            "Config incompatibility detected — settings loaded read-only. Frontend will show dialog on mount via "
            "check_config_status.");
    const bool persist_chat = settings.chat_persist_history;
    // Copied, not moved: the pause and hotkey steps below still read the local settings.
    if (auto guard = state::lock_settings(*app_state)) **guard = settings;

    app_state->token_tracker = infrastructure::catalogs::make_token_usage_slot(
        infrastructure::catalogs::load_token_usage(data_dir, app->platform.clock));
    log::info("[create_app_state] Token usage tracker initialized");
    // Must be set before the provider presets are built, since the custom API factory is handed
    // this very pointer.
    app_state->api_call_counter = infrastructure::catalogs::make_api_call_counter_slot(
        infrastructure::catalogs::load_api_call_counter(data_dir, app->platform.clock));

    if (auto guard = state::lock_user_retry_phrases(*app_state))
        **guard = infrastructure::catalogs::load_user_retry_phrases(data_dir / "user_retry_phrases.json");
    log::info("[create_app_state] User retry phrases service initialized");
    if (auto guard = state::lock_user_strip_phrases(*app_state))
        **guard = infrastructure::catalogs::load_user_strip_phrases(data_dir / "user_strip_phrases.json");
    log::info("[create_app_state] User strip phrases service initialized");

    if (auto guard = state::lock_chat_history(*app_state)) {
        auto& chat = **guard;
        // Path and switch are set even when history is not kept; the file is then simply not read.
        chat.path = data_dir / "chat_history.json";
        chat.persist = persist_chat;
        if (persist_chat) {
            auto loaded = infrastructure::catalogs::load_chat_history(chat.path);
            // Any other state, such as a file that could not be loaded, leaves the store as
            // AppState made it.
            if (loaded.state == infrastructure::catalogs::FileState::Loaded) chat.store = std::move(loaded.store);
        }
    }
    log::info("[create_app_state] Chat history service initialized (persist={})", persist_chat ? "true" : "false");

    // The registry stays local while the repair below uses it and is put into its shared slot
    // afterwards. The custom API factory receives the shared settings and the call counter
    // themselves, not the values of this moment.
    auto registry = application::providers::build_provider_presets(
        model_catalog_view(model_catalog.path),
        {{"custom_api", application::providers::make_custom_api_factory(app_state->settings, app_state->api_call_counter)}});

    // Connections and routing defaults agree before anything reads them. The locks
    // are taken in the program's lock order; nothing else runs yet.
    {
        // Settings, actions, connections, secrets: code that holds several of these has to take
        // them in the same order, or two threads could wait for each other for ever.
        auto settings_guard = state::lock_settings(*app_state);
        auto actions_guard = app_state->action_catalog->lock();
        auto connections_guard = app_state->connection_catalog->lock();
        auto secrets_guard = app_state->secret_store->lock();
        // The repair may touch several stores at once, so it runs with all four locks or not at
        // all. They are released at the end of the block, before the services below are set up.
        if (settings_guard && actions_guard && connections_guard && secrets_guard) {
            application::connections::repair_connections_and_routing(
                **connections_guard, **settings_guard, **actions_guard, registry,
                infrastructure::secrets::make_secret_reader(app->platform.secrets), app_state->settings_path, connections_path);
        }
    }
    app_state->provider_registry = application::providers::make_provider_registry_slot(std::move(registry));
    app_state->model_list_cache = application::connections::make_model_list_cache_slot();
    // Dictations that fed a background session are finished from its segments.
    application::speech::install_background_transcript_source(app_state->background_transcription);
    // Long dictations feed that session while they record (begin, feed, cancel).
    commands::dictation::install_recording_background(app_state->background_transcription);

    // Shares the foreground app object made at the top and is itself shared with the hotkey
    // service below.
    app_state->trigger_pause = std::make_shared<infrastructure::hotkeys::TriggerPauseState>(app_state->foreground_app);
    // With the switch off an empty list is passed, so no app name can match. The full-screen
    // setting is passed on separately and does not depend on that switch.
    infrastructure::hotkeys::configure_trigger_pause_poller(
        app_state->trigger_pause, settings.pause_in_apps_enabled ? settings.pause_in_apps : std::vector<std::string>{},
        settings.pause_in_fullscreen);
    {
        const auto& main = settings.actions.main_trigger;
        auto hotkey_state = infrastructure::hotkeys::make_hotkey_state(main.hotkey, main.mouse_trigger,
                                                                       main.double_tap, main.second_v_timeout_ms);
        // The service is created inside the lock and gets the pause state made just above, so that
        // one must exist first. The slot was empty or held the default until now.
        if (auto guard = state::lock_hotkey_service(*app_state))
            **guard = std::make_unique<infrastructure::hotkeys::HotkeyService>(
                hotkey_state, app_state->trigger_pause, app->platform.input_hooks, app->platform.clock);
    }

    // Moved this late because the provider view above read the path from it; after this line the
    // local catalog must not be used.
    if (auto guard = app_state->model_catalog->lock()) **guard = std::move(model_catalog);

    {
        // The weak pointer serves three users below: the progress callback, the server watch and
        // the endpoint hook.
        std::weak_ptr<state::AppHandle> weak = app;
        app_state->whisper_download_progress = std::make_shared<infrastructure::speech_server::InstallProgressSlot>(
            app->platform.clock ? app->platform.clock : shared_default_clock(),
            [weak](const infrastructure::speech_server::WhisperInstallProgress& progress) {
                // Progress that arrives after the app handle is gone is dropped; otherwise it goes
                // to all windows. The result of sending is ignored on purpose, as a lost progress
                // event needs no answer.
                if (auto a = weak.lock())
                    (void)a->windows().emit_all("whisper-install-progress",
                                                infrastructure::speech_server::install_progress_json(progress));
            });
        infrastructure::speech_server::WhisperManagerOptions options;
        options.programs = infrastructure::speech_server::default_server_program_paths();
        options.clock = app->platform.clock;
        options.status_board = app_state->whisper_status_board;
        // Gets the options before the manager is opened with them, so it belongs between filling
        // them and the call below.
        commands::speech_server::watch_local_server(options, weak);
        auto manager =
            infrastructure::speech_server::open_whisper_manager(data_dir, app_state->whisper_download_progress, options);
        if (auto slot = app_state->whisper_manager->lock()) **slot = std::move(manager);
        // Relies on the registry slot set after the repair. The hook gets the weak handle as well,
        // since the registry keeps it.
        if (app_state->provider_registry)
            if (auto registry = app_state->provider_registry->lock())
                (*registry)->add_preparation_hook(std::make_shared<commands::speech_server::LocalServerEndpointHook>(weak));
    }
    log::info("[create_app_state] Whisper manager initialized");
    // Without a probe the environment from AppState stays. Its name is read below without a test,
    // so AppState has to start with one.
    if (app->platform.hotkey_probe) {
        infrastructure::os_hotkey_env::LinuxHotkeyEnvironmentOptions options;
        options.clock = app->platform.clock;
        options.probe = app->platform.hotkey_probe;
        options.desktop.current_desktop = app->platform.current_desktop;
        options.desktop.config_home = infrastructure::os_hotkey_env::user_config_home(app->platform.home_dir);
        options.desktop.run = app->platform.run_output;
        // The state owns the environment, and the environment owns this lambda; a shared pointer
        // here would close a circle and the state would never be freed.
        std::weak_ptr<state::AppState> weak = app_state;
        options.own_grabs = [weak]() -> std::vector<std::string> {
            // Answers with an empty list when the state is gone, the lock fails or no service has
            // been made. Otherwise it takes the hotkey service lock on each call, so the answer is
            // current.
            auto strong = weak.lock();
            if (!strong) return {};
            auto service = state::lock_hotkey_service(*strong);
            if (!service || !**service) return {};
            return (**service)->held_hotkeys();
        };
        app_state->os_hotkey_env = std::make_shared<infrastructure::os_hotkey_env::LinuxOsHotkeyEnvironment>(std::move(options));
    }
    log::info("[create_app_state] OS hotkey environment: {}", app_state->os_hotkey_env->name());

    // Notices come last, when the state they may lead the user to is complete. Each of these calls
    // stays silent when it has nothing to report.
    queue_corrupt_catalog_notice(*app, corrupt);
    watch_data_folder_saves(app, data_dir);
    queue_secrets_held_notice(*app, connections.secrets_held_in_file);
    queue_cleared_endpoint_notices(*app, connections.cleared_endpoints);
    return app_state;
}

}  // namespace qvx::lib
