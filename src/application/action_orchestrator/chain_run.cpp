/*
 * Runs the followers of a finished action one after another, each on the text the step before left
 * behind. run_chain_with_clipboard_restore fills a ChainOutcome from the start run and lets a
 * ChainRunner update it in place; after a failure it puts the clipboard back and books the usage
 * already spent. A successful step gets its history entry only when the next one is about to
 * start, so the last step has none yet when delivery_request_from_chain turns the outcome into a
 * delivery request. Followers are copied from the catalog, so its lock is not held while a step
 * runs.
 */
#include "application/action_orchestrator/chain_run.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <uuid/uuid.h>

#include "application/audio_gen/generation_run.hpp"
#include "application/connections/connection_test.hpp"
#include "application/delivery/clipboard_reader.hpp"
#include "application/delivery/save_to_file.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "application/pipeline/text_pipeline.hpp"
#include "core/log.hpp"
#include "domain/action_traits.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "state/app_state.hpp"

namespace qvx::application::action_orchestrator {
namespace {

using domain::ActionDefinition;
using domain::ActionMode;
using domain::AudioGenerationType;
using domain::HistoryEntryStatus;
using infrastructure::locale::translate_key;

std::string new_chain_id() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of text plus the terminating zero that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// Callers clamp the difference of two readings at zero, so a clock that is set back never gives a
// negative duration.
double chain_now_secs() {
    return std::chrono::duration<double>(default_clock().now().time_since_epoch()).count();
}

// An absent usage is not a zero: the sum is absent only when both sides are. Just the three counts
// are added; anything else in the record comes from `a`.
std::optional<domain::TokenUsage> add_usage(const std::optional<domain::TokenUsage>& a,
                                            const std::optional<domain::TokenUsage>& b) {
    if (!a) return b;
    if (!b) return a;
    domain::TokenUsage sum = *a;
    sum.prompt_tokens += b->prompt_tokens;
    sum.completion_tokens += b->completion_tokens;
    sum.total_tokens += b->total_tokens;
    return sum;
}

// Steps that use the text without changing it, so the step after them gets the same text. True for
// audio generation only with a config present, which run_pass_through relies on when it
// dereferences it.
bool is_pass_through(const ActionDefinition& action) {
    if (action.mode == ActionMode::SaveToFile) return true;
    return action.mode == ActionMode::AudioGeneration && action.audio_gen_config &&
           (action.audio_gen_config->generation_type == AudioGenerationType::TextToSpeech ||
            action.audio_gen_config->generation_type == AudioGenerationType::SoundEffects);
}

std::string mode_name(ActionMode mode) { return std::string(domain::enum_text(mode)); }

std::string chain_step_failed_text(const std::string& action_name, const std::string& error) {
    std::string text = translate_key("error.chain_step_failed");
    text = infrastructure::locale::fill_placeholder(text, "{action}", action_name);
    return infrastructure::locale::fill_placeholder(text, "{error}", error);
}

// Serves one chain: run() counts up from the members' initial values. The request and the outcome
// are held by reference and must outlive the runner; because the outcome is the caller's object,
// what completed steps stored in it can still be read after a failure.
class ChainRunner {
public:
    ChainRunner(ChainRunRequest& request, ChainOutcome& context) : request_(request), ctx_(context) {}

    ChainResult run();

private:
    state::AppState& state() { return *request_.state; }

    void emit(const std::string& event, const nlohmann::ordered_json& payload) {
        if (state().app_handle) emit_action_event(*state().app_handle, event, payload);
    }

    // Writes one history entry under the current chain id. Only a successful step moves the
    // repaste target; an error entry leaves it where it was.
    void record_step(const ActionDefinition& action, const std::string& input, const std::string& output,
                     HistoryEntryStatus status, std::uint32_t step_index, const std::optional<domain::TokenUsage>& usage,
                     double duration, const ConnectionDisplay& display, const std::optional<std::string>& image) {
        infrastructure::catalogs::HistoryRunRequest entry;
        entry.action = action;
        entry.input = input;
        entry.output = output;
        entry.status = status;
        entry.chain_id = chain_id_;
        entry.chain_step_index = step_index;
        entry.token_usage = usage;
        entry.duration = duration;
        set_history_connection(entry, display);
        entry.image_base64 = image;
        entry.update_repaste_target = status == HistoryEntryStatus::SuccessChainStep;
        infrastructure::catalogs::record_history_entry(*state().settings, *state().history, entry, history_changed_notifier(state().app_handle));
    }

    ChainFailure cancelled_failure() {
        if (request_.cancellation) adopt_current_cancel_epoch(*request_.cancellation);
        return ChainFailure{translate_key("status.processing_cancelled"), std::nullopt};
    }

    // A request without a cancellation handle can never count as cancelled.
    bool cancelled() const { return request_.cancellation && run_is_cancelled(*request_.cancellation); }

    std::optional<ChainFailure> run_pass_through(const ActionDefinition& follower);
    std::optional<ChainFailure> run_text_step(const ActionDefinition& follower);
    void log_planned_path();

    ChainRunRequest& request_;
    ChainOutcome& ctx_;
    // Made only when the start action has a link, and handed to the outcome only if a follower
    // actually ran.
    std::optional<std::string> chain_id_;
    // The start run is step 0. The counter is raised just before a follower starts, so during a
    // step it is that step's own index.
    std::uint32_t step_counter_ = 0;
    // Set once the start run has its entry as chain step 0. While it is false at the end of run(),
    // no follower was started.
    bool start_recorded_ = false;
    // The history entry of the step that produced the current text.
    std::optional<domain::TokenUsage> current_step_usage_;
    ConnectionDisplay current_display_;
    std::optional<std::string> current_image_;
    double current_duration_ = 0;
};

// For the log only. It shows the links as they stand now, and the run looks each follower up
// again, so the two can differ. Two actions may read "[0] Fix (a) → [1] Save (b) DISABLED".
void ChainRunner::log_planned_path() {
    std::string path = "[0] " + ctx_.final_action.name + " (" + ctx_.final_action.id + ")";
    auto catalog = state().action_catalog->lock();
    if (!catalog) return;
    std::unordered_set<std::string> seen;
    std::optional<std::string> next = ctx_.final_action.chained_action_id;
    // The seen set ends the listing at a loop. Disabled actions take a number here, whereas
    // step_counter_ passes over them, so the indexes can differ from those in the history.
    for (std::uint32_t index = 1; next && seen.insert(*next).second; ++index) {
        const ActionDefinition* follower = infrastructure::catalogs::find_action(**catalog, *next);
        if (!follower) {
            path += " → [" + std::to_string(index) + "] ??? (" + *next + ")";
            break;
        }
        path += " → [" + std::to_string(index) + "] " + follower->name + " (" + follower->id + ")" +
                (follower->enabled ? "" : " DISABLED");
        next = follower->chained_action_id;
    }
    log::info("[chain] path: {}", path);
}

// Saves or voices the current text and leaves ctx_.text alone for the next step. Each branch sets
// exactly one of `saved`, `message` or `cancelled_step`, and the code after the branches decides
// by these what is recorded and returned.
std::optional<ChainFailure> ChainRunner::run_pass_through(const ActionDefinition& follower) {
    emit("chain-step", chain_step_payload(step_counter_ + 1, follower.name));
    // Also true for an empty text, where find_first_not_of finds nothing. Only the four ASCII
    // characters listed count as blank.
    const bool blank = ctx_.text.find_first_not_of(" \t\r\n") == std::string::npos;
    std::optional<std::string> message;
    std::optional<std::string> saved;
    std::optional<ActionNoticeKind> kind;
    bool cancelled_step = false;
    if (follower.mode == ActionMode::SaveToFile) {
        if (!follower.save_file_config) {
            message = translate_key("error.save_to_file.folder_missing");
        } else if (blank) {
            message = translate_key("error.save_to_file.no_content");
        } else {
            auto written = delivery::write_result_text_file(
                delivery::save_targets_of(state(), state().app_handle ? state().app_handle->platform.file_dialogs : nullptr),
                follower, ctx_.text, follower.name);
            if (written) {
                saved = *written;
            } else {
                message = written.error();
            }
        }
    } else if (blank) {
        message = translate_key(follower.audio_gen_config->generation_type == AudioGenerationType::SoundEffects
                                    ? "error.audio_gen.no_prompt"
                                    : "error.audio_gen.no_text");
    } else {
        audio_gen::AudioGenRunArgs args;
        args.input = audio_gen::AudioGenInput::of_text(ctx_.text);
        args.action_name = follower.name;
        args.connection_id = audio_gen::resolve_audio_gen_connection_id(state(), follower);
        args.config = *follower.audio_gen_config;
        args.cancellable = true;
        args.cancellation = request_.cancellation;
        audio_gen::AudioGenResult generated = audio_gen::run_audio_generation(request_.state, std::move(args));
        // A cancelled generation comes back as a result with a flag, not as an error, so it has to
        // be told apart before the result is read as a success.
        if (generated && generated->cancelled) {
            cancelled_step = true;
        } else if (!generated) {
            message = generated.error().message;
            kind = generated.error().kind;
        } else {
            std::string joined;
            // Two takes become "a.mp3, b.mp3". With no path the string stays empty and is turned
            // into an absent saved_path further down.
            for (const auto& p : generated->saved_paths) joined += (joined.empty() ? "" : ", ") + p;
            saved = joined;
            // The step's entry is written with the next step or by the caller; its output
            // is filled in when the preview's takes are chosen.
            if (generated->session_id)
                infrastructure::catalogs::defer_history_entry(infrastructure::catalogs::ParkedChainStep{
                    *generated->session_id, follower.id, chain_id_, step_counter_});
        }
    }
    // A cancel stops the step here only if the step also failed. One that finished in spite of a
    // late cancel is kept, and run() notices the cancel before the next step or after the last.
    if (cancelled_step || (cancelled() && message)) {
        // The stopped step stays in the history, so the run shows where it ended.
        const std::string cancelled_text = translate_key("status.processing_cancelled");
        log::error("Chain step {} (pass-through) failed: {}", step_counter_, cancelled_text);
        record_step(follower, ctx_.text, cancelled_text, HistoryEntryStatus::Error, step_counter_, std::nullopt, 0,
                    resolve_connection_display(state(), follower, false), std::nullopt);
        return cancelled_failure();
    }
    if (message) {
        log::error("Chain step {} (pass-through) failed: {}", step_counter_, *message);
        // A failure with a notice kind goes back with its own message and leaves no history entry;
        // the others are recorded and wrapped in a text that names the action.
        if (kind) return ChainFailure{*message, kind};
        record_step(follower, ctx_.text, *message, HistoryEntryStatus::Error, step_counter_, std::nullopt, 0,
                    resolve_connection_display(state(), follower, false), std::nullopt);
        return ChainFailure{chain_step_failed_text(follower.name, *message), std::nullopt};
    }
    log::debug("[chain] step {} — pass-through action_id={}, saved={}", step_counter_, follower.id, saved.value_or(""));
    // From here the follower is the step that produced the current state, and the next pass of
    // run() records it from these fields. The text stays, so input and text are equal. The last
    // usage is cleared so that the tokens of an earlier step are not credited to this one;
    // total_usage keeps them.
    ctx_.step_input = ctx_.text;
    ctx_.saved_path = saved && !saved->empty() ? saved : std::nullopt;
    ctx_.last_usage.reset();
    ctx_.final_action = follower;
    current_step_usage_.reset();
    current_display_ = resolve_connection_display(state(), follower, false);
    current_image_.reset();
    current_duration_ = 0;
    return std::nullopt;
}

// Runs a follower through the text pipeline and replaces ctx_.text with its result. The clipboard
// write and the daily limit come first, so a step that fails at either makes no pipeline call.
std::optional<ChainFailure> ChainRunner::run_text_step(const ActionDefinition& follower) {
    log::debug("[chain_cb_diag] intermediate write (step_index={} next_id={}) -> clipboard.write_text len={}",
               step_counter_, follower.id, ctx_.text.size());
    const ConnectionDisplay display = resolve_connection_display(state(), follower, false);
    if (state().clipboard) {
        {
            // Has to happen before the write below: afterwards the clipboard holds the chain's own
            // text, and something the user copied during the run could no longer be found there.
            // An empty cell stays empty.
            std::lock_guard lock(request_.backup->lock);
            if (request_.backup->backup) {
                request_.backup->backup =
                    infrastructure::clipboard::refresh_backup_if_user_copied(*state().clipboard, std::move(*request_.backup->backup));
            }
        }
        // The text between two steps is ours, not the user's: clipboard managers must not keep it.
        Result<void> written = infrastructure::clipboard::write_clipboard_text(*state().clipboard, ctx_.text, true);
        if (!written) {
            log::error("Chain step {} not started: {}", step_counter_, written.error());
            const std::string message = translate_key("error.clipboard.result_write_failed");
            record_step(follower, ctx_.text, message, HistoryEntryStatus::Error, step_counter_, std::nullopt, 0, display,
                        std::nullopt);
            return ChainFailure{message, std::nullopt};
        }
        // Set only after a successful write, since run_chain_with_clipboard_restore puts the
        // backup back only when this is true.
        request_.clipboard_written->store(true);
    }
    const std::optional<std::string> connection_id = resolve_action_connection_id(state(), follower, false);
    // Only AI steps are held to the daily limit, and not those on a local connection; a connection
    // whose locality is unknown counts as remote.
    if (follower.mode == ActionMode::AiTransform && !display.is_local.value_or(false) && state().api_call_counter) {
        const std::uint32_t limit = connections::daily_api_call_limit(*state().settings);
        if (auto counter = state().api_call_counter->lock()) {
            Result<void> allowed = pipeline::check_daily_api_limit(**counter, limit);
            if (!allowed) {
                log::warn("Chain step {} blocked by daily API limit", step_counter_);
                record_step(follower, ctx_.text, allowed.error(), HistoryEntryStatus::Error, step_counter_,
                            std::nullopt, 0, display, std::nullopt);
                return ChainFailure{allowed.error(), std::nullopt};
            }
        }
    }
    // Sent once the checks above have passed, so no window announces a step that was refused. The
    // number shown counts the start action as 1, so the first follower, with index 1, appears as
    // 2.
    emit("chain-step", chain_step_payload(step_counter_ + 1, follower.name));

    pipeline::PipelineContext step_context = pipeline::pipeline_context_from_state(state());
    // The pipeline gets its input from memory rather than from the system clipboard, which another
    // program may change at any moment.
    step_context.clipboard = delivery::make_clipboard_reader_slot(std::make_shared<delivery::InMemoryClipboardReader>(ctx_.text));
    if (request_.cancellation) step_context.cancellation = request_.cancellation;
    const double started = chain_now_secs();
    pipeline::TextPipelineResult result = pipeline::run_text_pipeline(std::nullopt, step_context, follower);
    const double duration = std::max(0.0, chain_now_secs() - started);

    if (!result) {
        // Tested before the other errors, because a cancelled pipeline also ends in an error and
        // would otherwise be recorded as a failed step.
        if (cancelled()) {
            log::info("[chain] step {} cancelled by user while processing", step_counter_);
            return ChainFailure{result.error().message, std::nullopt};
        }
        // The notice kind travels with the failure so the front end can react to the locked
        // keyring; no history entry is written.
        if (result.error().kind == domain::ActionErrorKind::KeyringLocked) {
            log::warn("Chain step {} stopped before it ran: {}", step_counter_, result.error().message);
            return ChainFailure{result.error().message, ActionNoticeKind::KeyringLocked};
        }
        log::error("Chain step {} failed: {}", step_counter_, result.error().message);
        record_step(follower, ctx_.text, result.error().message, HistoryEntryStatus::Error, step_counter_, std::nullopt,
                    duration, display, std::nullopt);
        return ChainFailure{result.error().message, std::nullopt};
    }
    log::debug("[chain] step {} — action_id={}, input_len={}, output_len={}", step_counter_, follower.id,
               ctx_.text.size(), result->text.size());
    // Only a warning: the step still counts as successful and its text is passed on.
    if (result->injection_suspected) emit("prompt-injection-warning", "");
    ctx_.total_usage = add_usage(ctx_.total_usage, result->usage);
    ctx_.last_usage = result->usage;
    // Only AI followers move the booking to their own connection. The list keeps each call with
    // its connection, so that a chain that fails later can still book the calls already made. A
    // follower without a connection id is marked as absent rather than inheriting the start run's.
    if (follower.mode == ActionMode::AiTransform) {
        ctx_.usage_connection =
            connection_id ? UsageOverride::explicit_id(*connection_id) : UsageOverride::absent();
        ctx_.follower_usages.emplace_back(connection_id, result->usage);
    }
    // The old text must be saved as this step's input before the output overwrites it.
    ctx_.step_input = ctx_.text;
    ctx_.text = result->text;
    // A path left by an earlier pass-through step would otherwise be recorded as this step's
    // output in place of its text.
    ctx_.saved_path.reset();
    ctx_.final_action = follower;
    current_step_usage_ = result->usage;
    current_display_ = display;
    current_image_.reset();
    current_duration_ = duration;
    return std::nullopt;
}

// Walks the links with `current`, which also moves over disabled followers, while
// ctx_.final_action stays on the last step that ran. Leaving the loop by `break` is no failure:
// the outcome reached so far is returned. Only a cancel, an unavailable catalog or a failed step
// gives an error.
ChainResult ChainRunner::run() {
    const double chain_started = chain_now_secs();
    std::unordered_set<std::string> visited;
    std::uint32_t depth = 0;
    // The start run is treated as step 0; its figures wait here until a follower is about to start
    // and its entry is written.
    current_step_usage_ = request_.usage;
    current_display_ = request_.start_history.connection;
    current_image_ = request_.start_history.image_base64;
    current_duration_ = request_.elapsed_secs;

    if (ctx_.final_action.chained_action_id) {
        chain_id_ = new_chain_id();
        log_planned_path();
        emit("chain-step", chain_step_payload(1, ctx_.final_action.name));
    }

    ActionDefinition current = ctx_.final_action;
    while (current.chained_action_id) {
        if (cancelled()) {
            log::info("[chain] cancelled between steps (chain_depth={})", depth);
            return tl::unexpected(cancelled_failure());
        }
        const std::string follower_id = *current.chained_action_id;
        // Disabled followers enter the set too, so a loop made only of them still comes to an end.
        if (!visited.insert(follower_id).second) {
            log::warn("Runtime cycle detected at action {}, breaking chain", follower_id);
            break;
        }
        std::optional<ActionDefinition> follower;
        {
            // The record is copied and the lock released at the end of this block, since a step
            // may take long and the catalog may be changed meanwhile.
            auto catalog = state().action_catalog->lock();
            if (!catalog) return tl::unexpected(ChainFailure{"Lock poisoned", std::nullopt});
            if (const ActionDefinition* found = infrastructure::catalogs::find_action(**catalog, follower_id)) follower = *found;
        }
        if (!follower) {
            log::warn("Chained action not found: {}", follower_id);
            break;
        }
        if (!follower->enabled) {
            // A disabled follower is passed over but its link still counts: with A → B → C and B
            // disabled, C runs on A's text. Neither depth nor step_counter_ grows.
            log::info("Skipping disabled chain action: {}", follower_id);
            current = *follower;
            continue;
        }
        // Needed here as well as on storing, because check_chain_target lets an id pass that is
        // not stored yet.
        if (domain::action_needs_audio(*follower)) {
            log::warn("Chained action {} ({}) cannot be a chain target, stopping chain", follower->id,
                      mode_name(follower->mode));
            break;
        }
        // Tested before the increment, so exactly kMaxChainDepth followers may run.
        if (depth >= kMaxChainDepth) {
            log::warn("Chain depth exceeded {} for action {}", kMaxChainDepth, request_.start_action.id);
            break;
        }
        // Now that a follower is certain to start, the step before it is known not to be the last
        // and can be recorded as an intermediate one.
        ++depth;

        // The step that produced the current text goes into the history now.
        record_step(ctx_.final_action, ctx_.step_input, ctx_.saved_path.value_or(ctx_.text),
                    HistoryEntryStatus::SuccessChainStep, step_counter_, current_step_usage_, current_duration_,
                    current_display_, current_image_);
        if (!start_recorded_ && request_.parked_history_key) {
            // The start run's takes wait in the preview: its entry's output comes later.
            infrastructure::catalogs::defer_history_entry(infrastructure::catalogs::ParkedChainStep{
                *request_.parked_history_key, request_.start_action.id, chain_id_, 0});
        }
        start_recorded_ = true;
        // Raised after the entry above has used the old value: the first pass records the start
        // run as 0 and then runs its follower as 1.
        ++step_counter_;

        std::optional<ChainFailure> failure =
            is_pass_through(*follower) ? run_pass_through(*follower) : run_text_step(*follower);
        if (failure) return tl::unexpected(std::move(*failure));
        current = *follower;
    }

    // Catches a cancel that came during the last step; without it the result would still be
    // delivered.
    if (cancelled()) {
        log::info("[chain] cancelled after last step (chain_depth={})", depth);
        return tl::unexpected(cancelled_failure());
    }
    if (step_counter_ > 0) log::debug("[chain] completed — total_steps={}", step_counter_);
    // No follower ran, so the parked entry belongs to no chain and carries neither chain id nor
    // step index.
    if (!start_recorded_ && request_.parked_history_key) {
        infrastructure::catalogs::defer_history_entry(infrastructure::catalogs::ParkedChainStep{
            *request_.parked_history_key, request_.start_action.id, std::nullopt, std::nullopt});
    }
    // When every follower was skipped or missing, the id made at the start is dropped and the run
    // counts as a single action.
    ctx_.chain_id = step_counter_ > 0 ? chain_id_ : std::nullopt;
    ctx_.steps_run = step_counter_;
    // A start run of 2.0 s and followers taking 3.5 s give 5.5. Without a follower only the start
    // run's own time counts.
    ctx_.duration_secs = request_.elapsed_secs + (step_counter_ > 0 ? std::max(0.0, chain_now_secs() - chain_started) : 0.0);
    return ctx_;
}

}  // namespace

// Moving out of an optional leaves it engaged, so the reset is what empties the cell; without it a
// second take() would hand out a moved-from backup.
std::optional<infrastructure::clipboard::ClipboardBackup> BackupCell::take() {
    std::lock_guard guard(lock);
    std::optional<infrastructure::clipboard::ClipboardBackup> taken = std::move(backup);
    backup.reset();
    return taken;
}

void BackupCell::put(std::optional<infrastructure::clipboard::ClipboardBackup> value) {
    std::lock_guard guard(lock);
    backup = std::move(value);
}

bool BackupCell::holds() {
    std::lock_guard guard(lock);
    return backup.has_value();
}

nlohmann::ordered_json chain_step_payload(std::uint32_t step, const std::string& action_name) {
    return nlohmann::ordered_json{{"step", step}, {"action_name", action_name}};
}

// The request is taken by value and stays here for the whole run, which the runner's references
// depend on. Its `backup` and `clipboard_written` are dereferenced and must be set.
ChainResult run_chain_with_clipboard_restore(ChainRunRequest request) {
    ChainOutcome context;
    context.final_action = request.start_action;
    context.text = request.output_text;
    context.step_input = request.input_text;
    context.saved_path = request.saved_path;
    context.usage_connection = UsageOverride::inherit();
    context.total_usage = request.usage;
    context.last_usage = request.usage;
    context.image_sent = request.start_history.image_base64.has_value();

    const ActionDefinition& start = request.start_action;
    // Tells whether the start run has a provider call to book: an AI action does, audio generation
    // only with a saved file or a preview. A start action that just saves text has none.
    const bool start_delivered =
        start.mode == ActionMode::AiTransform ||
        (start.mode == ActionMode::AudioGeneration &&
         (request.saved_path || (start.audio_gen_config && start.audio_gen_config->show_preview)));

    ChainResult result = ChainRunner(request, context).run();

    // Only a chain that overwrote the clipboard restores it. take() empties the cell, so the same
    // backup cannot be put back twice; after a success it stays in the cell for the caller.
    if (!result && request.clipboard_written->load()) {
        if (std::optional<infrastructure::clipboard::ClipboardBackup> backup = request.backup->take()) {
            log::info("[chain] failed or cancelled — restoring the clipboard from before the chain");
            if (request.state && request.state->clipboard) {
                infrastructure::clipboard::restore_clipboard(*request.state->clipboard, std::move(*backup));
            }
        }
    }
    // Skipped on success, where the usage travels on in the outcome and reaches the delivery
    // request as booked_usage.
    if (!result && !request.books_no_usage && request.state) {
        // Each call that was made is booked against the connection that made it: the
        // start run's, and every AI follower that completed before the failure.
        if (start_delivered) {
            log::info("[chain] stopped after a provider step delivered — booking the run's one AI action");
            infrastructure::catalogs::record_action_usage(request.state->token_tracker.get(), request.usage_connection_id,
                                                request.usage);
        }
        // A follower enters this list only after its result has arrived, so the step that failed
        // is not booked.
        for (const auto& [connection, usage] : context.follower_usages) {
            infrastructure::catalogs::record_action_usage(request.state->token_tracker.get(), connection, usage);
        }
    }
    return result;
}

// Describes the last step that ran. With steps_run at 0 that is the start action itself, and the
// image and duration come from first_step.
ActionRunRequest delivery_request_from_chain(const state::AppState& state, const ChainOutcome& done,
                                             const FirstStepFacts& first_step) {
    ActionRunRequest request;
    request.action = done.final_action;
    request.output_text = done.text;
    request.input_text = done.step_input;
    request.image_base64 = done.steps_run == 0 ? first_step.image_base64 : std::nullopt;
    // The two differ once followers ran: a start run of 100 tokens and a follower of 40 give 140
    // to book and 40 for the step.
    request.booked_usage = done.total_usage;
    request.step_usage = done.last_usage;
    request.duration_secs =
        done.steps_run == 0 ? first_step.duration_secs : std::max(0.0, chain_now_secs() - first_step.chain_started_at);
    request.display_duration_secs = done.duration_secs;
    // Stays at "inherit" unless an AI follower ran, and the start run's connection is passed along
    // for that case.
    request.usage_connection_id = resolve_text_override(done.usage_connection, first_step.connection_id);
    // Left unset for a run without followers, so it is not marked as part of a chain.
    if (done.steps_run > 0) request.chain_step_index = done.steps_run;
    request.chain_id = done.chain_id;
    request = set_run_request_connection_info(request,
                                              resolve_connection_display(state, done.final_action, done.image_sent));
    return set_run_request_input(request, run_request_output_text(done.final_action, done.saved_path));
}

}  // namespace qvx::application::action_orchestrator
