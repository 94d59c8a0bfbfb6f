/*
 * Moves finished audio previews between a locked slot in the application state, which holds at
 * most one open session, and a queue of waiting ones. Submitting a session fills the slot or joins
 * the queue; replacing or finishing saves takes, settles the parked history entry and frees the
 * slot for the next. Showing goes through the installed window hooks, or is put off with a pending
 * flag while other action runs are active, and the end of the last run picks that up together with
 * a parked file to play. File writes, history and hooks run outside the slot lock.
 */
#include "application/audio_gen/preview_flow.hpp"

#include <thread>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/chain_support.hpp"
#include "application/audio_gen/generation_run.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "state/app_state.hpp"

namespace qvx::application::audio_gen {
namespace {

namespace files = infrastructure::audio_gen;

std::mutex& preview_hooks_mutex() {
    // Allocated once and never deleted, so a detached thread that is still running at process exit
    // does not meet a destroyed mutex. The hooks and the deferred playback cell are kept the same
    // way.
    static auto* m = new std::mutex;
    return *m;
}
PreviewWindowHooks& installed_preview_hooks() {
    static auto* hooks = new PreviewWindowHooks;
    return *hooks;
}

// The application whose running actions hold back a file to play or a preview to show.
struct DeferredPlayback {
    std::mutex lock;
    std::weak_ptr<state::AppHandle> app;
    std::optional<std::string> path;
};
DeferredPlayback& deferred_playback() {
    static auto* cell = new DeferredPlayback;
    return *cell;
}

void remember_deferring_app(const state::AppHandlePtr& app) {
    std::lock_guard guard(deferred_playback().lock);
    // A null handle leaves the earlier application in place. The weak pointer keeps a put-off show
    // from holding the application alive.
    if (app) deferred_playback().app = app;
}

void show_open_session(const state::AppHandlePtr& app) {
    if (auto show = preview_window_hooks().show) show(app);
}

// Shows now, or marks the show pending while other action runs are active.
void show_or_defer(const std::shared_ptr<state::AppState>& state, bool own_run_counted) {
    if (other_runs_active(own_run_counted)) {
        // The application is stored before the flag is raised, because the end of the last run
        // needs both to show the preview.
        remember_deferring_app(state->app_handle);
        preview_show_pending().store(true);
        return;
    }
    show_open_session(state->app_handle);
}

bool session_open(const state::AppState& state) {
    auto slot = state::lock_audio_preview(state);
    return slot && (*slot)->has_value();
}

void settle_history(state::AppState& state, const std::string& session_id, const std::vector<std::string>& paths) {
    infrastructure::catalogs::complete_parked_history_entry(*state.settings, *state.history, session_id, paths,
                                                            action_orchestrator::history_changed_notifier(state.app_handle));
}

}  // namespace

void set_preview_window_hooks(PreviewWindowHooks hooks) {
    std::lock_guard guard(preview_hooks_mutex());
    installed_preview_hooks() = std::move(hooks);
}

PreviewWindowHooks preview_window_hooks() {
    std::lock_guard guard(preview_hooks_mutex());
    // Works on a copy, so callers run the hooks without holding the mutex, and the fallbacks below
    // never overwrite what is installed.
    PreviewWindowHooks hooks = installed_preview_hooks();
    if (!hooks.show) hooks.show = [](const state::AppHandlePtr&) { log::info("[audio_gen] no preview window to show"); };
    if (!hooks.hide) hooks.hide = [](const state::AppHandlePtr&) {};
    if (!hooks.hide_and_return_focus) {
        // Captures hide after its own fallback was filled in, so the captured function is never
        // empty.
        hooks.hide_and_return_focus = [hide = hooks.hide](const state::AppHandlePtr& app, bool) { hide(app); };
    }
    if (!hooks.saved) hooks.saved = [](const state::AppHandlePtr&, const std::filesystem::path&) {};
    return hooks;
}

std::atomic<bool>& preview_show_pending() {
    static std::atomic<bool> pending{false};
    return pending;
}

bool other_runs_active(bool own_run_counted) {
    // With one active run, a caller that is counted itself gets 1 > 1, false, and shows at once; a
    // caller that is not counted gets 1 > 0, true, and waits.
    return action_orchestrator::ActiveRunGuard::active_runs() > (own_run_counted ? 1u : 0u);
}

void submit_preview_session(const std::shared_ptr<state::AppState>& state, files::AudioPreviewSession session,
                            bool own_run_counted) {
    // An open session whose show is still pending has not been seen yet, so the new one queues
    // behind it instead of replacing it.
    if (preview_show_pending().load() && session_open(*state)) {
        files::push_waiting_preview_session(std::move(session));
        return;
    }
    // Keeps the overlay and the queue as they are, since the slot is refilled right below;
    // promoting a waiting session here would take the place of the new one.
    replace_open_preview_session(state, true);
    {
        auto slot = state::lock_audio_preview(*state);
        if (!slot) {
            log::error("[audio_gen] preview session dropped: {}", slot.error());
            return;
        }
        **slot = std::move(session);
    }
    show_or_defer(state, own_run_counted);
}

void finish_direct_run(const std::shared_ptr<state::AppState>& state, const std::optional<std::string>& warning) {
    if (!(preview_show_pending().load() && session_open(*state))) replace_open_preview_session(state, false);
    if (warning) action_orchestrator::show_refusal_notice(state->app_handle, *warning);
}

void replace_open_preview_session(const std::shared_ptr<state::AppState>& state, bool keep_overlay) {
    std::optional<files::AudioPreviewSession> open;
    {
        auto slot = state::lock_audio_preview(*state);
        if (!slot || !(*slot)->has_value()) return;
        // Moving the value out leaves the optional engaged, so the reset that follows is what
        // marks the slot as empty. From then on this call owns the session and can write its files
        // unlocked.
        open = std::move(**slot);
        (*slot)->reset();
    }
    // Copied before the session is moved into the save call, because the history entry is found by
    // this id.
    const std::string session_id = open->session_id;
    const std::vector<std::string> paths = files::save_preview_session_takes(std::move(*open), "replaced");
    settle_history(*state, session_id, paths);
    if (!keep_overlay) {
        preview_window_hooks().hide(state->app_handle);
        promote_next_preview_session(state);
    }
}

void promote_next_preview_session(const std::shared_ptr<state::AppState>& state) {
    {
        auto slot = state::lock_audio_preview(*state);
        if (!slot || (*slot)->has_value()) return;
        // Popped only once the slot is known to be free and while its lock is held, so a waiting
        // session does not leave the queue without a place to go.
        std::optional<files::AudioPreviewSession> next = files::pop_waiting_preview_session();
        if (!next) return;
        **slot = std::move(*next);
    }
    show_or_defer(state, false);
}

// Copies what the write needs and leaves the session in the slot meanwhile, so a failed write
// still has an open session to retry. The slot is emptied only after the write succeeded. With no
// open session the result is a success holding an empty optional.
FinishResult finish_audio_preview_session(const std::shared_ptr<state::AppState>& state,
                                          const std::vector<std::uint32_t>& discard, bool always_return_focus) {
    std::string session_id;
    std::vector<files::PreviewTake> takes;
    std::filesystem::path folder;
    domain::AudioGenConfig config;
    {
        auto slot = state::lock_audio_preview(*state);
        if (!slot) return fail(slot.error());
        if (!(*slot)->has_value()) return std::optional<std::vector<std::string>>();
        const files::AudioPreviewSession& open = ***slot;
        session_id = open.session_id;
        takes = open.takes;
        folder = open.output_folder;
        config = open.config;
    }
    auto written = files::write_preview_takes(takes, folder, config, discard);
    {
        auto slot = state::lock_audio_preview(*state);
        // The lock was released during the write, so the slot may hold another session by now; the
        // id check keeps that one from being closed or marked.
        if (slot && (*slot)->has_value() && (**slot)->session_id == session_id) {
            if (!written) {
                // What was written stays marked, so a retry does not write it again.
                for (auto& kept : (**slot)->takes)
                    for (const auto& done : takes)
                        if (done.index == kept.index && done.saved_as) kept.saved_as = done.saved_as;
            } else {
                (*slot)->reset();
            }
        }
    }
    if (!written) return fail(written.error());
    settle_history(*state, session_id, *written);
    const PreviewWindowHooks hooks = preview_window_hooks();
    hooks.hide_and_return_focus(state->app_handle, always_return_focus);
    if (!written->empty()) hooks.saved(state->app_handle, folder);
    if (files::has_waiting_preview_sessions()) {
        std::weak_ptr<state::AppState> weak = state;
        // Promoting can block on the window's handshake, so it runs off this thread. The weak
        // pointer lets the task do nothing if the state is gone by then.
        auto promote = [weak] {
            if (auto alive = weak.lock()) promote_next_preview_session(alive);
        };
        if (state->app_handle && state->app_handle->runtime) {
            state->app_handle->runtime->spawn(promote);
        } else {
            std::thread(promote).detach();
        }
    }
    return std::optional<std::vector<std::string>>(std::move(*written));
}

void defer_auto_play(const state::AppHandlePtr& app, const std::string& path) {
    // Sets the application directly instead of calling remember_deferring_app, which would lock
    // the same non-recursive mutex again.
    std::lock_guard guard(deferred_playback().lock);
    if (app) deferred_playback().app = app;
    deferred_playback().path = path;
}

void last_active_run_ended() {
    state::AppHandlePtr app;
    std::optional<std::string> path;
    {
        std::lock_guard guard(deferred_playback().lock);
        app = deferred_playback().app.lock();
        path = std::move(deferred_playback().path);
        // A moved-from optional still counts as set; without the reset the next end of runs would
        // play a path again.
        deferred_playback().path.reset();
    }
    if (path) auto_play_generated_audio(app, *path);
    // The exchange reads and clears the flag in one step, so two threads ending runs together
    // cannot both start the show.
    if (preview_show_pending().exchange(false) && app) {
        // The show waits for its handshake: never on the thread that ends the run.
        std::thread([app] { show_open_session(app); }).detach();
    }
}

}  // namespace qvx::application::audio_gen
