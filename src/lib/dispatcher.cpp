/*
 * Ties command names to handlers and runs them. Each command group adds its own entries to one
 * table, and groups that need functions of this library get them passed in as hooks. A call is
 * looked up by name, wrapped in a context and run on the calling thread, as a runtime task or on a
 * thread of its own, depending on the command's mode. All three ways end in the same wrapper,
 * which turns exceptions into rejections and sends the reply. Started tasks keep a plain pointer
 * into the table, so the table must outlive them.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <memory>

#include "commands/dictation/microphone_commands.hpp"
#include "commands/audio_gen/audio_gen_commands.hpp"
#include "commands/chat/chat_attachment_commands.hpp"
#include "commands/chat/chat_commands.hpp"
#include "commands/overlays/chat_overlay.hpp"
// dictation: recording and transcription
#include "commands/dictation/recording_commands.hpp"
#include "commands/dictation/transcribe_commands.hpp"
#include "commands/actions/action_commands.hpp"
#include "commands/actions/action_execution_commands.hpp"
#include "commands/connections/connection_commands.hpp"
#include "commands/custom_api/custom_api_commands.hpp"
#include "commands/maintenance/data_bundle_commands.hpp"
#include "commands/maintenance/user_data_commands.hpp"
#include "commands/maintenance/update_commands.hpp"
#include "commands/speech_server/whisper_commands.hpp"
#include "commands/connections/model_refresh_commands.hpp"
#include "commands/desktop/desktop_shell_commands.hpp"
#include "commands/overlays/recording_overlay.hpp"
#include "commands/main_window/frontend_support_commands.hpp"
#include "commands/catalogs/phrase_commands.hpp"
#include "commands/catalogs/prompt_library_commands.hpp"
#include "commands/overlays/prompt_library_window.hpp"
#include "commands/connections/provider_list_commands.hpp"
#include "commands/actions/regex_preview_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/hotkeys/hotkey_commands.hpp"
#include "commands/hotkeys/hotkey_conflict_commands.hpp"
#include "commands/clipboard/clipboard_commands.hpp"
#include "commands/delivery/save_file_commands.hpp"
#include "core/log.hpp"
#include "core/start_timing.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/exit.hpp"
#include "lib/service_seams.hpp"
#include "lib/shell_commands.hpp"
#include "lib/windows.hpp"

namespace qvx::lib {

namespace {

// Shared by the action commands and the data bundle commands, so both refresh the hotkeys and list
// the system triggers in the same way. The second hook repacks the collected texts into the
// commands' own type; moving the lists is fine because they belong to a local result.
commands::actions::ActionCommandHooks action_command_hooks() {
    return {refresh_hotkey_registrations, [](const config::SettingsSchema& s) {
                auto texts = collect_system_trigger_texts(s);
                return commands::actions::SystemTriggerLists{std::move(texts.hotkeys), std::move(texts.mouse_triggers)};
            }};
}

}  // namespace

// Needs no application state: handlers reach it through their context when they run, and the hooks
// below take it as a parameter. The table can therefore be built before any state exists.
commands::CommandTable build_command_table() {
    commands::CommandTable table;
    register_shell_commands(table);
    commands::settings::register_settings_commands(table);
    commands::connections::register_connection_commands(table);
    commands::connections::register_secret_commands(table);
    commands::connections::register_connection_tool_commands(table);
    commands::catalogs::register_prompt_library_commands(table);
    commands::overlays::register_prompt_library_window_commands(table);
    // The slots come from the state passed in, not from a captured one. The runtime is handed on
    // as a weak pointer, so the uploader does not keep it alive; without an app handle the pointer
    // stays empty.
    commands::catalogs::register_phrase_commands(table, [](const state::AppState& state) {
        std::weak_ptr<AsyncRuntime> runtime;
        if (state.app_handle) runtime = state.app_handle->runtime;
        return commands::catalogs::PhraseSlots{state.retry_phrases, state.strip_phrases,
                                     infrastructure::catalogs::build_phrase_uploader(infrastructure::catalogs::runtime_spawner(runtime))};
    });
    commands::main_window::register_frontend_support_commands(table);
    commands::connections::register_provider_list_commands(table);
    commands::desktop::register_desktop_shell_commands(table);
    commands::overlays::register_recording_overlay_commands(table);
    commands::actions::register_regex_preview_commands(table);
    commands::actions::register_action_commands(table, action_command_hooks());
    commands::hotkeys::register_hotkey_commands(table);
    commands::hotkeys::register_hotkey_conflict_commands(table);
    commands::actions::register_action_execution_commands(table);
    commands::audio_gen::register_audio_gen_commands(table);
    commands::custom_api::register_custom_api_commands(table);
    commands::maintenance::register_data_bundle_commands(table, action_command_hooks());
    // The first hook only sets a flag. The folders are removed later, while the loop's Exit event
    // is handled, after the services have stopped and the exit tasks have run.
    commands::maintenance::register_user_data_commands(
        table, {[](bool requested) { remove_user_data_on_exit() = requested; }, remove_user_data_folders,
                restart_application, exit_application});
    // The argument must be in the list before the restart, which passes app.args to the new
    // process. It is added only when absent, so repeated hidden restarts do not pile it up: an
    // empty list becomes {"--minimized"}, and a list that already has it stays as it is.
    commands::maintenance::register_update_commands(table, {[](state::AppHandle& app, bool hidden) {
                                           // The new version starts as this one was: hidden when it was.
                                           if (hidden && std::find(app.args.begin(), app.args.end(), "--minimized") ==
                                                             app.args.end())
                                               app.args.push_back("--minimized");
                                           restart_application(app);
                                       }});
    commands::connections::register_model_refresh_commands(table);
    commands::dictation::register_microphone_commands(table);
    // dictation: recording and transcription
    commands::dictation::register_recording_commands(table);
    commands::dictation::register_transcribe_commands(table);
    commands::clipboard::register_clipboard_commands(table);
    commands::delivery::register_save_file_commands(table);
    // The chat: conversations, sending, attachments, the chat overlay.
    commands::chat::register_chat_commands(table);
    commands::chat::register_chat_attachment_commands(table);
    commands::overlays::register_chat_overlay_commands(table);
    commands::speech_server::register_whisper_commands(table);
    // The front end's restart: never replies, the process starts again.
    table.add_sync("restart_app", [](commands::CommandContext& ctx) -> commands::CommandResult {
        log::info("[cmd] restart_app");
        restart_application(ctx.app());
        // Reached only if the restart call comes back, for instance when the new program could not
        // be started; by then the loop has been asked to exit.
        return nullptr;
    });
    return table;
}

namespace {

// Runs one handler and sends its result, whichever thread it is on. Exceptions end here as
// rejections, so a failing handler still gets an answer to the front end and does not throw into
// the runtime or the window system's call.
void run_handler(const commands::CommandSpec& spec, commands::CommandContext& context) {
    commands::CommandResult result = commands::reject(std::string("command failed"));
    try {
        result = spec.handler(context);
    } catch (const std::exception& e) {
        log::error("[cmd] {} failed: {}", context.name(), e.what());
        result = commands::reject(std::string(e.what()));
    } catch (...) {
        // Something other than a std::exception was thrown, which carries no text to pass on, so
        // the caller gets a fixed message.
        result = commands::reject(std::string("command failed"));
    }
    // Outside the try block on purpose: an exception from sending the reply must not lead to a
    // second reply.
    context.respond(result);
}

}  // namespace

bool dispatch_command(const state::AppHandlePtr& app, const commands::CommandTable& table,
                      platform::CommandInvocation invocation) {
    const commands::CommandSpec* spec = table.find(invocation.command);
    if (!spec) return false;
    // The front end's side of the start: when each of its first commands arrives.
    if (!splash_closed().load()) start_timing::mark_start_phase("command " + invocation.command);
    // Without a runtime, asynchronous and waiting commands run here too, and the caller blocks
    // until they finish. The invocation is moved into the context, so its command name has to be
    // used before this point.
    if (spec->mode == commands::CommandMode::Sync || !app->runtime) {
        commands::CommandContext context(app, std::move(invocation));
        run_handler(*spec, context);
        return true;
    }
    // The context is shared because the task outlives this call, and a shared pointer also keeps
    // the lambda copyable.
    auto context = std::make_shared<commands::CommandContext>(app, std::move(invocation));
    auto task = [spec, context] { run_handler(*spec, *context); };
    // A waiting command gets its own thread, so that its blocking does not take up the place of a
    // runtime task.
    if (spec->mode == commands::CommandMode::Waiting)
        app->runtime->spawn_thread(std::move(task));
    else
        app->runtime->spawn(std::move(task));
    // True means the command was found and started, not that it succeeded; a failure reaches the
    // front end through the reply.
    return true;
}

}  // namespace qvx::lib
