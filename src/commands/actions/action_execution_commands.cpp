/*
 * Runs a stored action or a one-off prompt for a front-end window and answers with its text or a
 * refusal. execute_action copies the action out of the catalog and then branches: save-to-file and
 * audio generation do their first step here and enter the orchestrator only to continue a chain,
 * while other modes go to it directly. execute_quick_prompt builds a temporary action from the
 * settings and also goes there directly. A clipboard backup taken before the run is moved along
 * with it, so one holder at a time owes the restore. Size and id checks come before focus or
 * clipboard is touched.
 */
#include "commands/actions/action_execution_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "application/action_orchestrator/chain_support.hpp"
#include "application/audio_gen/generation_run.hpp"
#include "application/action_orchestrator/command_run.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "application/action_orchestrator/run_helpers.hpp"
#include "application/action_orchestrator/action_validation.hpp"
#include "application/connections/connection_rules.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "application/pipeline/run_routing.hpp"
#include "commands/overlays/prompt_library_window.hpp"
#include "application/delivery/save_to_file.hpp"
#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "domain/action_traits.hpp"
#include "domain/clipboard_mode.hpp"
#include "domain/connection_definition.hpp"
#include "domain/enum_codec.hpp"
#include "domain/timestamp.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "platform/file_dialogs.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"

namespace qvx::commands::actions {

// A per-run choice that replaces the save mode stored in the action. The enums stand outside the
// unnamed namespace, which is closed here so that the name tables below can be specialised in
// qvx::domain.
enum class SaveModeOverride { SaveDialog, SaveAuto };
// Where an audio-input action takes its sound from for one run. Record can be named in a request,
// but audio_input_bytes refuses it as not supported.
enum class AudioInputSource { FilePicker, Clipboard, Record };

}  // namespace qvx::commands::actions

namespace qvx::domain {
// The entries follow the declaration order of the enum, so "save_dialog" stands for SaveDialog and
// "save_auto" for SaveAuto. Reordering one side without the other would swap the meaning of
// incoming requests.
template <>
struct EnumNames<commands::actions::SaveModeOverride> {
    static constexpr std::array<std::string_view, 2> names{"save_dialog", "save_auto"};
};
// Same rule as above: one entry per enumerator, in declaration order. A new source needs its name
// here, a larger array size and a branch in audio_input_bytes.
template <>
struct EnumNames<commands::actions::AudioInputSource> {
    static constexpr std::array<std::string_view, 3> names{"file_picker", "clipboard", "record"};
};
}  // namespace qvx::domain

namespace qvx::commands::actions {
namespace {

namespace orchestrator = application::action_orchestrator;
using domain::ActionDefinition;
using domain::ActionMode;
using domain::AudioGenerationType;
using domain::HotkeyExecutionMode;
using infrastructure::locale::translate_key;
using orchestrator::ActionCommandError;
using orchestrator::ActionNoticeKind;

// Texts handed in by the front end are refused above this many bytes.
constexpr std::size_t kMaxCommandInputBytes = 600'000;
// Shared by all quick prompts, whatever their label, so the id cannot tell one prompt from another
// in a log or a record.
constexpr const char* kQuickPromptActionId = "__quick_prompt__";

struct ExecuteRequest {
    // Absent and empty differ on the direct path, where the optional is passed on unchanged.
    // Text-based audio generation treats both alike and reads the clipboard instead.
    std::optional<std::string> prompt;
    // Handed to the orchestrator beside the action. It does not overwrite the action's own
    // hotkey_execution_mode, which own_auto_clear still reads.
    HotkeyExecutionMode execution_mode = HotkeyExecutionMode::Paste;
    // Read only by the save and audio generation steps; a direct run ignores it.
    std::optional<SaveModeOverride> save_mode_override;
    // Wins over the input mode stored in the action, and matters only for generation types that
    // start from audio.
    std::optional<AudioInputSource> audio_input_source;
};

struct QuickPromptExecuteRequest {
    // Plays two parts: the instruction when user_text is present, otherwise the text the run works
    // on.
    std::string prompt_text;
    std::string label = "Quick Prompts";
    HotkeyExecutionMode execution_mode = HotkeyExecutionMode::Paste;
    domain::ClipboardMode clipboard_mode = domain::ClipboardMode::Include;
    // Its presence decides the role of prompt_text, so an empty string here still makes
    // prompt_text the instruction.
    std::optional<std::string> user_text;
    // When set, it replaces the prompt bar's connection for both text and vision.
    std::optional<std::string> connection_id;
};

}  // namespace
}  // namespace qvx::commands::actions

namespace qvx::json {

// ExecuteRequest sits in an unnamed namespace, yet it can be named through commands::actions
// because such a namespace is visible in its enclosing one. The specialisation must come before
// request_argument uses it. A new request field also needs an entry here and a larger array size.
template <>
struct Codec<commands::actions::ExecuteRequest> {
    static Result<void> read(const Reader& r, const Node& n, commands::actions::ExecuteRequest& out) {
        using R = commands::actions::ExecuteRequest;
        static constexpr std::array<Field<R>, 4> fields{
            field<&R::prompt>("prompt"), field<&R::execution_mode>("execution_mode"),
            field<&R::save_mode_override>("save_mode_override"),
            field<&R::audio_input_source>("audio_input_source")};
        return read_struct(r, n, "ExecuteRequest", std::span(fields), out);
    }
};

template <>
struct Codec<commands::actions::QuickPromptExecuteRequest> {
    static Result<void> read(const Reader& r, const Node& n, commands::actions::QuickPromptExecuteRequest& out) {
        using R = commands::actions::QuickPromptExecuteRequest;
        // Only prompt_text is marked required, since a quick prompt has no stored action to fall
        // back on. The other members have a default or are optional.
        static constexpr std::array<Field<R>, 6> fields{
            field<&R::prompt_text>("prompt_text", kRequired), field<&R::label>("label"),
            field<&R::execution_mode>("execution_mode"),      field<&R::clipboard_mode>("clipboard_mode"),
            field<&R::user_text>("user_text"),                field<&R::connection_id>("connection_id")};
        return read_struct(r, n, "QuickPromptExecuteRequest", std::span(fields), out);
    }
};

}  // namespace qvx::json

namespace qvx::commands::actions {
namespace {

// The switch has no default label, so a compiler can warn when a new notice kind is left without a
// case. The return after it serves only values outside the enumerators.
CommandErrorKind command_kind(ActionNoticeKind kind) {
    switch (kind) {
        case ActionNoticeKind::KeyringLocked: return CommandErrorKind::KeyringLocked;
        case ActionNoticeKind::MicrophoneDenied: return CommandErrorKind::MicrophoneDenied;
        case ActionNoticeKind::DictationRunning: return CommandErrorKind::DictationRunning;
        case ActionNoticeKind::Cancelled: return CommandErrorKind::Cancelled;
    }
    return CommandErrorKind::Cancelled;
}

// Single exit for run results: both commands pass theirs through here, so a failure keeps its kind
// on the way to the front end. Without a kind, the error carries just its message.
CommandResult answer(const orchestrator::ActionCommandResult& result) {
    if (result) return serialize_result_text_response(*result);
    CommandError error{result.error().message, std::nullopt};
    if (result.error().kind) error.kind = command_kind(*result.error().kind);
    return reject(error);
}

// A request argument read by the strict reader; a refusal is the argument error.
template <typename T>
ArgResult<T> request_argument(const CommandContext& ctx) {
    // The argument is fetched as plain JSON first and read into T in a second step, so a missing
    // argument and a badly shaped one are refused at different points, both before the command has
    // done anything.
    QVX_TRY_ARG(value, ctx.arg<json>("request"));
    T out;
    if (auto read = ::qvx::json::read_into(::qvx::json::Reader(), ::qvx::json::from_nlohmann(value), out); !read)
        return tl::unexpected(ctx.argument_error("request", read.error()));
    return out;
}

// The action's own clear delay counts only when its stored mode is one of the two clipboard modes.
// An action stored as Paste with a delay of 30 yields nothing here, and the caller's helper then
// works from the settings. The mode in the request plays no part.
std::optional<std::uint32_t> own_auto_clear(const ActionDefinition& action) {
    if (action.hotkey_execution_mode == HotkeyExecutionMode::PasteClipboard ||
        action.hotkey_execution_mode == HotkeyExecutionMode::Clipboard)
        return action.clipboard_auto_clear_seconds;
    return std::nullopt;
}

// The selection of the program in front, captured before the run. The backup stays
// with the run; a failed capture has put the clipboard back already.
tl::expected<infrastructure::clipboard::ClipboardBackup, ActionCommandError> capture_selection(state::AppState& state,
                                                                                    const std::string& action_id) {
    // Without a clipboard service there is nothing to copy, and the run still goes on: the caller
    // gets an empty backup and not an error.
    if (!state.clipboard) return infrastructure::clipboard::ClipboardBackup{};
    infrastructure::clipboard::ClipboardService& clipboard = *state.clipboard;
    std::optional<infrastructure::clipboard::ClipboardBackup> backup;
    // Starts as a failure because the result type needs a value before the try block. A normal
    // return from auto_copy_selection replaces it.
    infrastructure::clipboard::AutoCopyResult captured = tl::unexpected(infrastructure::clipboard::AutoCopyFailure{});
    try {
        // The backup must come before the copy, which puts the selection on the clipboard in place
        // of what the user had there.
        backup = infrastructure::clipboard::backup_clipboard(clipboard);
        captured = infrastructure::clipboard::auto_copy_selection(clipboard, false);
    } catch (const std::exception& e) {
        return tl::unexpected(ActionCommandError{translate_key("error.auto_copy_task") + ": " + e.what(), std::nullopt});
    }
    if (!captured) {
        // The backup is put back only when the failed copy has changed the clipboard. If it was
        // left untouched, writing the old content again would be needless.
        if (!captured.error().clipboard_untouched && backup) infrastructure::clipboard::restore_clipboard(clipboard, std::move(*backup));
        log::info("Auto-copy (panel): failed — aborting action {}", action_id);
        return tl::unexpected(ActionCommandError{captured.error().message, std::nullopt});
    }
    log::info("Auto-copy (panel): captured {} chars for action {}", captured->size(), action_id);
    // Reached only after both calls in the try block returned, so the optional holds a value here.
    return std::move(*backup);
}

orchestrator::ActionCommandResult command_failure(std::string message,
                                                  std::optional<ActionNoticeKind> kind = std::nullopt) {
    return tl::unexpected(ActionCommandError{std::move(message), kind});
}

// Continues into the action's chain after a save or generation step that already ran.
orchestrator::ActionCommandResult continue_chain(CommandContext& ctx, const state::AppStatePtr& state,
                                                 const ActionDefinition& action, const ExecuteRequest& request,
                                                 orchestrator::ReadyStepResult ready,
                                                 std::optional<infrastructure::clipboard::ClipboardBackup> backup) {
    orchestrator::ActionCommandOptions options;
    // The text is copied before the next line moves the whole result away; swapping the two would
    // leave the failure text empty or unspecified.
    options.failure_input_text = ready.text;
    options.ready_result = std::move(ready);
    options.clipboard_backup = std::move(backup);
    // The delay is taken from the action that starts the chain, not from the one it leads to.
    options.clipboard_auto_clear_seconds =
        orchestrator::clipboard_auto_clear_seconds_or_setting(own_auto_clear(action), *state->settings);
    options.outside_main_window = ctx.window_label() != "main";
    // The typed prompt is passed as absent because the first step has already consumed its input;
    // what the chain needs travels in ready_result.
    return orchestrator::run_action_command(action, std::move(options), state, std::nullopt, request.execution_mode);
}

// Takes the action by value, since a save mode override is written into it and must last for this
// run only. The result is the string returned by the save, or that of the chain when one follows.
orchestrator::ActionCommandResult run_save_first_step(CommandContext& ctx, const state::AppStatePtr& state,
                                                      ActionDefinition action, const ExecuteRequest& request) {
    if (!action.save_file_config) return command_failure(translate_key("error.save_to_file.folder_missing"));
    if (request.save_mode_override) {
        action.save_file_config = application::delivery::apply_save_mode_override(
            *action.save_file_config, *request.save_mode_override == SaveModeOverride::SaveDialog
                                          ? application::delivery::SaveModeChoice::Dialog
                                          : application::delivery::SaveModeChoice::Auto);
    }
    // Stops the run before anything is saved if the settings lock cannot be taken. The guard lives
    // only for this if statement, so the lock is free again when the calls below work with the
    // settings.
    if (auto settings = state::lock_settings(*state); !settings) return command_failure(settings.error());
    const double t0 = infrastructure::catalogs::unix_time_now_secs();
    std::string text;
    // Read for the history entry and as the input text handed to a chain. A clipboard that cannot
    // be read counts as empty text and does not stop the save.
    if (state->clipboard) text = infrastructure::clipboard::read_clipboard_text(*state->clipboard).value_or(std::string());
    auto saved = application::delivery::run_save_to_file_action(*state, ctx.app().platform.file_dialogs, action);
    const auto display = orchestrator::resolve_connection_display(*state, action, false);
    // Called on a failed save and on a run that ends here, but not before a chain, whose ready
    // result carries the text, output and duration onward instead. The elapsed time is taken when
    // the lambda is called, not when it is defined.
    auto record = [&] {
        infrastructure::catalogs::record_run_in_history(*state->settings, *state->history, action, text, saved,
                                                        infrastructure::catalogs::unix_time_now_secs() - t0,
                                                        display.display_name, display.model_id, display.is_local,
                                                        orchestrator::history_changed_notifier(state->app_handle));
    };
    if (!saved) {
        record();
        return command_failure(saved.error());
    }
    // An empty result ends the run here even when a chain is set: it is recorded and returned as
    // it is. Otherwise the next action gets both the clipboard text and the save result.
    if (!saved->empty() && action.chained_action_id) {
        return continue_chain(ctx, state, action, request,
                              orchestrator::ReadyStepResult{text, *saved, std::nullopt,
                                                            infrastructure::catalogs::unix_time_now_secs() - t0},
                              std::nullopt);
    }
    record();
    return *saved;
}

// Loads the whole file into memory, so its size is bounded only by what memory allows. Binary mode
// keeps the bytes unchanged on platforms that translate line ends.
Result<std::string> read_audio_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(translate_key("error.file.read_failed") + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file sets other stream flags, so bad() singles out a real read
    // error. Without the check, a partly read file would pass as a complete one.
    if (in.bad()) return fail(translate_key("error.file.read_failed") + ": read error");
    return bytes;
}

tl::expected<std::string, ActionCommandError> audio_input_bytes(CommandContext& ctx, const state::AppStatePtr& state,
                                                                const domain::AudioGenConfig& config,
                                                                const ExecuteRequest& request) {
    // Each stored mode other than FilePicker becomes Record here, which ends in the not-supported
    // refusal below unless the request names another source.
    AudioInputSource source = config.audio_input_mode == domain::AudioInputMode::FilePicker ? AudioInputSource::FilePicker
                                                                                           : AudioInputSource::Record;
    if (request.audio_input_source) source = *request.audio_input_source;
    std::string path;
    if (source == AudioInputSource::FilePicker) {
        auto dialogs = ctx.app().platform.file_dialogs;
        if (!dialogs) return tl::unexpected(ActionCommandError{translate_key("error.audio_gen.not_supported"), std::nullopt});
        platform::OpenFileRequest open;
        open.title = "Select Audio File";
        platform::dialog_add_filter(open, "Audio", {"wav", "mp3", "ogg", "flac"});
        auto chosen = dialogs->open_file(open);
        // A dialog that failed and one closed without a choice are treated alike. The Cancelled
        // kind lets the front end tell this from an error that has only a message.
        if (!chosen || !*chosen)
            return tl::unexpected(ActionCommandError{translate_key("status.processing_cancelled"), ActionNoticeKind::Cancelled});
        path = **chosen;
    } else if (source == AudioInputSource::Clipboard) {
        static const std::vector<std::string> kAudioExtensions{".mp3", ".wav", ".ogg", ".flac", ".m4a",
                                                               ".wma", ".aac", ".opus", ".webm"};
        std::optional<std::string> found;
        if (state->clipboard) {
            for (const auto& file : infrastructure::clipboard::read_clipboard_file_paths(*state->clipboard)) {
                std::string lower = file;
                // Extensions are compared in lower case, so "Take.MP3" matches ".mp3". The lambda
                // takes unsigned char because tolower is undefined for negative values, which
                // bytes of non-ASCII names can be where char is signed.
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                // The size test runs first, so the subtraction cannot wrap round on a path shorter
                // than the extension. The path is kept in its original case, since file systems
                // may tell the two apart.
                for (const auto& ext : kAudioExtensions)
                    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
                        found = file;
                // The first audio file in clipboard order wins; later ones are not looked at.
                if (found) break;
            }
        }
        if (!found) return tl::unexpected(ActionCommandError{translate_key("error.clipboard.no_audio_file"), std::nullopt});
        path = *found;
    } else {
        return tl::unexpected(ActionCommandError{translate_key("error.audio_gen.not_supported"), std::nullopt});
    }
    auto bytes = read_audio_file(path);
    if (!bytes) return tl::unexpected(ActionCommandError{bytes.error(), std::nullopt});
    return std::move(*bytes);
}

// Generates audio as the first step, from text or from an audio file, and returns the saved paths
// or the chain's result. The caller must have checked that audio_gen_config is set, because it is
// dereferenced without a test. Owns the clipboard backup until it returns or hands it to the
// chain.
orchestrator::ActionCommandResult run_audio_first_step(CommandContext& ctx, const state::AppStatePtr& state,
                                                       const ActionDefinition& action, const ExecuteRequest& request,
                                                       std::optional<infrastructure::clipboard::ClipboardBackup> backup) {
    // Puts the clipboard back on each early return and on the normal end. It holds a reference to
    // the backup parameter, so emptying that parameter is what calls the restore off.
    struct RestoreOnExit {
        state::AppState& state;
        std::optional<infrastructure::clipboard::ClipboardBackup>& backup;
        ~RestoreOnExit() {
            if (backup && state.clipboard) infrastructure::clipboard::restore_clipboard(*state.clipboard, std::move(*backup));
        }
    } restore{*state, backup};
    namespace gen = application::audio_gen;
    const AudioGenerationType type = action.audio_gen_config->generation_type;
    const bool from_text = type == AudioGenerationType::TextToSpeech || type == AudioGenerationType::SoundEffects;
    // True only when a chain follows and the input was text. An audio input leaves text empty, so
    // such an action finishes here even if it names a chained action.
    const bool keep_chain_text = action.chained_action_id.has_value() && from_text;
    gen::AudioGenRunArgs args;
    args.connection_id = gen::resolve_audio_gen_connection_id(*state, action);
    std::string text;
    if (from_text) {
        // A prompt of "Hello" is used directly. A missing or empty one falls back to the
        // clipboard, which holds the captured selection if the caller made a capture.
        if (request.prompt && !request.prompt->empty()) {
            text = *request.prompt;
        } else {
            // Keeps "could not read" apart from "read, but empty". A missing reader, a failed lock
            // and a failed read all leave it unset and give the busy error; an empty text gives
            // the no-prompt or no-text error.
            std::optional<std::string> read;
            if (state->clipboard_reader)
                if (auto reader = state->clipboard_reader->lock(); reader && **reader)
                    if (auto r = (**reader)->read_text()) read = std::move(*r);
            if (!read) return command_failure(translate_key("error.clipboard.busy"));
            if (read->empty())
                return command_failure(translate_key(type == AudioGenerationType::SoundEffects ? "error.audio_gen.no_prompt"
                                                                                              : "error.audio_gen.no_text"));
            text = std::move(*read);
        }
        args.input = gen::AudioGenInput::of_text(text);
    } else {
        auto bytes = audio_input_bytes(ctx, state, *action.audio_gen_config, request);
        if (!bytes) return tl::unexpected(bytes.error());
        args.input = gen::AudioGenInput::of_audio(std::move(*bytes));
    }
    // Work on a copy, so the override below never reaches the action that is later recorded or
    // chained.
    domain::AudioGenConfig config = *action.audio_gen_config;
    if (request.save_mode_override) {
        const auto choice = *request.save_mode_override == SaveModeOverride::SaveDialog
                                ? application::delivery::SaveModeChoice::Dialog
                                : application::delivery::SaveModeChoice::Auto;
        // The action has no save settings to adjust, so the override brings its own: the default
        // file name template, up to 20 characters of text in the name, and a dialog or automatic
        // folder as asked. Without an override the missing settings stay missing.
        if (!config.save_config) {
            domain::SaveFileConfig naming;
            naming.filename_template = domain::default_filename_template();
            naming.filename_text_max_chars = 20;
            naming.save_mode = choice == application::delivery::SaveModeChoice::Dialog ? domain::SaveMode::Dialog
                                                                                        : domain::SaveMode::AutoFolder;
            config.save_config = naming;
        } else {
            config.save_config = application::delivery::apply_save_mode_override(*config.save_config, choice);
        }
    }
    args.action_name = action.name;
    args.config = config;
    // Follows the same condition as the history entry below: a step that goes on into a chain
    // neither books usage nor records itself here.
    args.book_usage = !keep_chain_text;
    args.ends_counted_run = !action.chained_action_id.has_value();
    const double t0 = infrastructure::catalogs::unix_time_now_secs();
    // The arguments are moved in, so text is kept as a separate variable for the history and the
    // chain.
    gen::AudioGenResult result = gen::run_audio_generation(state, std::move(args));
    if (!result) {
        gen::record_audio_gen_history(*state, action, text, result, infrastructure::catalogs::unix_time_now_secs() - t0);
        return command_failure(result.error().message, result.error().kind);
    }
    std::string joined;
    // Several files become one string: "a.mp3" and "b.mp3" give "a.mp3, b.mp3". The separator is
    // skipped while the string is still empty.
    for (const auto& p : result->saved_paths) joined += (joined.empty() ? "" : ", ") + p;
    // Neither a file nor a session came out, so the run ends with an empty answer, without a
    // history entry and without starting the chain.
    if (joined.empty() && !result->session_id) return joined;
    if (!keep_chain_text) {
        gen::record_audio_gen_history(*state, action, text, result, infrastructure::catalogs::unix_time_now_secs() - t0);
        return joined;
    }
    // The output is passed as absent, not as an empty string, when only a session exists, so the
    // next step can tell the two cases apart.
    orchestrator::ReadyStepResult ready{text, joined.empty() ? std::nullopt : std::optional<std::string>(joined),
                                        result->session_id, infrastructure::catalogs::unix_time_now_secs() - t0};
    // exchange empties the parameter before continue_chain runs, which disarms the restore above.
    // A plain move would leave the optional engaged, and the clipboard would be restored a second
    // time from a moved-from backup.
    return continue_chain(ctx, state, action, request, std::move(ready), std::exchange(backup, std::nullopt));
}

// The selection in front for a prompt picked in the prompt-library overlay: the backup to
// restore after the run, or none when nothing was selected (the clipboard is then as it was).
std::optional<infrastructure::clipboard::ClipboardBackup> capture_selection_for_quick_prompt(state::AppState& state) {
    // Here a missing service means no backup, and the run continues with whatever input it can
    // read.
    if (!state.clipboard) return std::nullopt;
    infrastructure::clipboard::ClipboardService& clipboard = *state.clipboard;
    std::optional<infrastructure::clipboard::ClipboardBackup> backup;
    infrastructure::clipboard::AutoCopyResult captured = tl::unexpected(infrastructure::clipboard::AutoCopyFailure{});
    try {
        backup = infrastructure::clipboard::backup_clipboard(clipboard);
        captured = infrastructure::clipboard::auto_copy_selection(clipboard, false);
    } catch (const std::exception& e) {
        // Unlike capture_selection, an exception is only logged and turned into an ordinary failed
        // capture, because a quick prompt can still run without a selection.
        log::warn("Auto-copy (prompt library): {}", e.what());
        captured = tl::unexpected(infrastructure::clipboard::AutoCopyFailure{});
    }
    if (!captured) {
        if (!captured.error().clipboard_untouched && backup)
            infrastructure::clipboard::restore_clipboard(clipboard, std::move(*backup));
        log::info("Auto-copy (prompt library): nothing selected — the clipboard is the input");
        return std::nullopt;
    }
    log::info("Auto-copy (prompt library): captured {} chars", captured->size());
    return backup;
}

// Runs a stored action by id. The order matters: refusals on id, size, lookup and dictation come
// first, then leftovers of earlier runs are cleared, then the selection is captured, and only then
// does the action start.
CommandResult execute_action(CommandContext& ctx) {
    QVX_TRY_ARG(action_id, ctx.arg<std::string>("actionId"));
    QVX_TRY_ARG(request, request_argument<ExecuteRequest>(ctx));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(window, ctx.require_webview_window());
    (void)window;
    const bool is_main = ctx.window_label() == "main";

    if (!application::action_orchestrator::is_well_formed_action_id(action_id)) {
        log::warn("[cmd] execute_action: invalid action_id format: {}", action_id);
        return reject(translate_key("error.invalid_action_id"));
    }
    // The limit is inclusive: 600,000 bytes pass and 600,001 are refused. It counts bytes, so text
    // outside ASCII reaches it with fewer characters.
    if (request.prompt && request.prompt->size() > kMaxCommandInputBytes) {
        log::warn("[cmd] execute_action: prompt too large ({} bytes), action={}", request.prompt->size(), action_id);
        return reject(translate_key("error.input_too_large"));
    }
    // The action is copied while the catalog lock is held, and the lock is released at the end of
    // the block. A long run therefore does not block the catalog, and an edit made meanwhile does
    // not change the run.
    std::optional<ActionDefinition> found;
    {
        if (!state->action_catalog) return reject(std::string("Action catalog lock poisoned: ") + kPoisonedLockText);
        auto catalog = state->action_catalog->lock();
        if (!catalog) return reject(catalog.error());
        if (const ActionDefinition* a = infrastructure::catalogs::find_action(**catalog, action_id)) found = *a;
    }
    if (!found) {
        log::warn("[cmd] execute_action: action not found: {}", action_id);
        return reject(translate_key("error.action_not_found"));
    }
    ActionDefinition action = std::move(*found);
    // Lives until the command returns, so it covers the capture, the first step and the whole
    // chain. The refusals above return before it exists.
    orchestrator::ActiveRunGuard run_guard;
    application::pipeline::log_connection_routing(*state->settings, "execute_action", action.llm_connection_id,
                                                  "default_llm_connection_id");
    // The chain is looked at too: a plain save whose chain contains an AI step counts as an AI run
    // and is refused during dictation just the same.
    const bool ai_run = action.mode == ActionMode::AiTransform || action.mode == ActionMode::AudioGeneration ||
                        orchestrator::chain_has_ai_step(*state, action);
    if (auto refusal = orchestrator::refuse_ai_run_during_dictation(orchestrator::hotkey_run_state(*state), ai_run))
        return answer(tl::unexpected(ActionCommandError{refusal->message, refusal->kind}));

    // An audio generation action without its configuration is not treated as one here and goes to
    // the orchestrator like other modes.
    const bool generates = action.mode == ActionMode::AudioGeneration && action.audio_gen_config;
    if (action.mode == ActionMode::SaveToFile || generates) {
        application::delivery::clear_stale_pending_paste(ctx.app_ptr(), *state, action.id);
        application::delivery::overlay_hooks().hide_previous_results(ctx.app_ptr());
    }

    // Voice changer and audio isolation start from audio: the selection is never
    // captured for them, so the clipboard never ends up holding it.
    std::optional<infrastructure::clipboard::ClipboardBackup> backup;
    // Started from the main window, the selection would be the application's own, so no capture is
    // made there. Speech-to-text and save actions are left out as well.
    if (action.auto_copy_before && !is_main && !domain::action_needs_stt(action) && action.mode != ActionMode::SaveToFile &&
        !domain::is_audio_input_action(action)) {
        // Focus has to return to the other program before the copy, or the copy would not reach
        // the window that holds the selection.
        if (ctx.window_label() == overlays::kPlOverlayLabel) (void)overlays::return_focus_for_pl_run(ctx.app());
        auto captured = capture_selection(*state, action.id);
        // A failed capture ends the action, because auto_copy_before asks for the selection as
        // input. execute_quick_prompt goes on with the clipboard in the same case.
        if (!captured) return answer(tl::unexpected(captured.error()));
        backup = std::move(*captured);
    }

    if (action.mode == ActionMode::SaveToFile) return answer(run_save_first_step(ctx, state, std::move(action), request));
    if (generates) return answer(run_audio_first_step(ctx, state, action, request, std::move(backup)));

    orchestrator::ActionCommandOptions options;
    options.failure_input_text = request.prompt.value_or(std::string());
    options.clipboard_backup = std::move(backup);
    // Must be worked out before the action is moved into the call below.
    options.clipboard_auto_clear_seconds =
        orchestrator::clipboard_auto_clear_seconds_or_setting(own_auto_clear(action), *state->settings);
    options.outside_main_window = !is_main;
    return answer(orchestrator::run_action_command(std::move(action), std::move(options), state, request.prompt,
                                                   request.execution_mode));
}

// Name for the log line in execute_quick_prompt. The enum value is the index, so 0 gives "Button";
// a new enumerator needs an entry at its place or the lookup runs past the array.
std::string_view promptbar_overlay_mode_name(config::PromptbarOverlayMode mode) {
    static constexpr std::array<std::string_view, 3> names{"Button", "Always", "HotkeyOnly"};
    return names[static_cast<std::size_t>(mode)];
}
// Indexed by enum value like the function above, with the same duty to keep the order.
std::string_view promptbar_display_type_name(config::PromptbarDisplayType type) {
    static constexpr std::array<std::string_view, 3> names{"Popup", "Chat", "SidebarChat"};
    return names[static_cast<std::size_t>(type)];
}
// Also indexed by enum value; four modes, four names, in the order of the enum.
std::string_view execution_mode_name(HotkeyExecutionMode mode) {
    static constexpr std::array<std::string_view, 4> names{"Paste", "PasteClipboard", "Clipboard", "Overlay"};
    return names[static_cast<std::size_t>(mode)];
}

// The action a quick prompt runs as: never stored, named by the request's label,
// dressed in the prompt bar's settings.
ActionDefinition quick_prompt_action(const QuickPromptExecuteRequest& request, const config::SettingsSchema& settings,
                                     bool promptbar_connection_has_vision) {
    ActionDefinition a;
    a.id = kQuickPromptActionId;
    a.kind = domain::ActionKind::User;
    a.mode = ActionMode::AiTransform;
    a.name = request.label;
    a.enabled = true;
    // A fixed value. The mode the user asked for is passed to run_action_command separately.
    a.hotkey_execution_mode = HotkeyExecutionMode::Paste;
    a.paste_trigger_mode = domain::PasteTriggerMode::Immediate;
    a.auto_enter = settings.promptbar_auto_enter;
    // With "Translate" as prompt and "Hello" as user text, "Translate" becomes the instruction
    // here and "Hello" is passed as the input. With "Translate" alone, the instruction stays unset
    // and "Translate" is the input.
    if (request.user_text) a.prompt_text = request.prompt_text;
    // A connection named in the request is used for vision without a capability check. The prompt
    // bar's own connection is used for vision only when its catalog entry lists that capability.
    if (request.connection_id) {
        a.llm_connection_id = request.connection_id;
        a.vision_connection_id = request.connection_id;
    } else {
        a.llm_connection_id = settings.promptbar_llm_connection_id;
        if (promptbar_connection_has_vision) a.vision_connection_id = settings.promptbar_llm_connection_id;
    }
    a.chained_action_id = settings.promptbar_chained_action_id;
    // The prompt bar's own overlay enumerations list the same variants in the same order.
    a.overlay_mode = static_cast<domain::OverlayMode>(settings.promptbar_overlay_mode);
    a.overlay_position = static_cast<domain::OverlayPosition>(settings.promptbar_overlay_position);
    a.overlay_duration_secs = settings.promptbar_overlay_duration_secs;
    a.overlay_display_type = static_cast<domain::OverlayDisplayType>(settings.promptbar_overlay_display_type);
    a.overlay_timer_style = static_cast<domain::TimerStyle>(settings.promptbar_overlay_timer_style);
    a.created_at = a.updated_at = domain::current_instant();
    a.is_promptbar_execution = true;
    a.clipboard_mode = request.clipboard_mode;
    return a;
}

// Runs a prompt that has no stored action. Settings and connection data are read first and turned
// into the temporary action; focus and clipboard are touched only after that.
CommandResult execute_quick_prompt(CommandContext& ctx) {
    QVX_TRY_ARG(request, request_argument<QuickPromptExecuteRequest>(ctx));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(window, ctx.require_webview_window());
    (void)window;

    if (request.prompt_text.size() > kMaxCommandInputBytes) {
        log::warn("[cmd] execute_quick_prompt: prompt too large ({} bytes)", request.prompt_text.size());
        return reject(translate_key("error.input_too_large"));
    }
    if (request.user_text && request.user_text->size() > kMaxCommandInputBytes) {
        log::warn("[cmd] execute_quick_prompt: user_text too large ({} bytes)", request.user_text->size());
        return reject(translate_key("error.input_too_large"));
    }
    config::SettingsSchema settings;
    {
        auto guard = state::lock_settings(*state);
        if (!guard) return reject(guard.error());
        // A full copy, so the action is built from one consistent state. The lock is gone before
        // the connection catalog is locked below, and the two are never held together here.
        settings = **guard;
    }
    // Stays false when no connection is set, the catalog cannot be locked or the id is not found.
    // The prompt then runs without a vision connection instead of failing.
    bool has_vision = false;
    if (settings.promptbar_llm_connection_id && state->connection_catalog) {
        if (auto catalog = state->connection_catalog->lock()) {
            if (const auto* c = application::connections::find_connection_by_id((*catalog)->connections,
                                                                   *settings.promptbar_llm_connection_id)) {
                has_vision = std::find(c->capabilities.begin(), c->capabilities.end(), domain::Capability::Vision) !=
                             c->capabilities.end();
            }
        }
    }
    ActionDefinition action = quick_prompt_action(request, settings, has_vision);
    log::info("[cmd] execute_quick_prompt: overlay_mode={}, display_type={}, exec_mode={}",
              promptbar_overlay_mode_name(settings.promptbar_overlay_mode),
              promptbar_display_type_name(settings.promptbar_overlay_display_type),
              execution_mode_name(request.execution_mode));
    application::pipeline::log_connection_routing(*state->settings, "execute_quick_prompt", action.llm_connection_id,
                                                  "default_llm_connection_id");

    // With a user text the prompt is the instruction and the user text what it works on;
    // without one the prompt itself is the text.
    const std::optional<std::string> typed_text = request.user_text ? request.user_text : request.prompt_text;
    orchestrator::ActionCommandOptions options;
    // Reports the prompt even when a user text was the real input.
    options.failure_input_text = request.prompt_text;
    // Picked in the prompt-library overlay, which never took the focus: the prompt works on
    // the selection of the program in front, and the clipboard comes back after the paste.
    // With nothing selected the clipboard is the input, as it was. The copy goes to that
    // program only once it has the keyboard back from the overlay.
    if (ctx.window_label() == overlays::kPlOverlayLabel) {
        (void)overlays::return_focus_for_pl_run(ctx.app());
        options.clipboard_backup = capture_selection_for_quick_prompt(*state);
    }
    // The temporary action has no clear delay of its own, so none is offered here.
    options.clipboard_auto_clear_seconds =
        orchestrator::clipboard_auto_clear_seconds_or_setting(std::nullopt, *state->settings);
    options.auto_enter = settings.promptbar_auto_enter;
    options.outside_main_window = ctx.window_label() != "main";
    return answer(orchestrator::run_action_command(std::move(action), std::move(options), state, typed_text,
                                                   request.execution_mode));
}

}  // namespace

// The handlers are local to this source, so this table is how they are reached. The strings are
// the command names callers use; changing one breaks those callers.
void register_action_execution_commands(CommandTable& table) {
    table.add_async("execute_action", execute_action);
    table.add_async("execute_quick_prompt", execute_quick_prompt);
}

}  // namespace qvx::commands::actions
