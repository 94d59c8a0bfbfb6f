#pragma once
// Where preview sessions move: a preview run hands its session over (it opens and is
// shown, or waits in the queue while another session's show is put off), a direct run
// or a new preview saves the open session ("replaced"), a finish writes the chosen
// takes and opens the next waiting session, and the last action run to end plays the
// file and shows the preview that were put off while actions ran.
//
// The window side (show, hide, focus) is the overlay layer's: it installs its hooks
// once at start-up; until then a show is only logged.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "infrastructure/audio_gen/preview_store.hpp"
#include "state/app_handle.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::audio_gen {

struct PreviewWindowHooks {
    // Shows the open session in the overlay (blocks for its handshake).
    std::function<void(const state::AppHandlePtr& app)> show;
    // Hides the overlay, tells its page, disarms Escape.
    std::function<void(const state::AppHandlePtr& app)> hide;
    // Hides and gives the focus back (always, or when the overlay had it).
    std::function<void(const state::AppHandlePtr& app, bool always)> hide_and_return_focus;
    // Tells the user the folder the kept takes of a finished session went to, and offers
    // to open it (must not wait for the window).
    std::function<void(const state::AppHandlePtr& app, const std::filesystem::path& folder)> saved;
};
void set_preview_window_hooks(PreviewWindowHooks hooks);
PreviewWindowHooks preview_window_hooks();

// An open session whose show waits for the running actions to end.
std::atomic<bool>& preview_show_pending();

// Whether action runs are in progress besides the caller's own (when it is counted).
bool other_runs_active(bool own_run_counted);

// The hand-over at the end of a preview run. The show waits while other action runs
// are in progress; the run that made the session does not hold it back itself when
// `own_run_counted` says its guard is among the counted runs.
void submit_preview_session(const std::shared_ptr<state::AppState>& state,
                            infrastructure::audio_gen::AudioPreviewSession session, bool own_run_counted = false);
// The end of a direct run: saves the open session ("replaced") and hides the overlay
// unless its show is pending, then shows the partial-takes warning as a notice.
void finish_direct_run(const std::shared_ptr<state::AppState>& state, const std::optional<std::string>& warning);

// Takes the open session out, saves it ("replaced") and settles its history; without
// keep_overlay also hides the overlay and opens the next waiting session.
void replace_open_preview_session(const std::shared_ptr<state::AppState>& state, bool keep_overlay);
// Opens the first waiting session when none is open, and shows it (or marks it pending).
void promote_next_preview_session(const std::shared_ptr<state::AppState>& state);

// The result of a finish: the saved paths, none when no session was open, or the failure.
using FinishResult = Result<std::optional<std::vector<std::string>>>;
// Writes the kept takes (and the discarded ones under the unused tag when asked), ends
// the session, settles its history, hides the overlay, says where the kept takes went
// (when any were written) and opens the next waiting one.
// A failed write leaves the session open; a retry writes only what is still missing.
FinishResult finish_audio_preview_session(const std::shared_ptr<state::AppState>& state,
                                          const std::vector<std::uint32_t>& discard, bool always_return_focus);

// Parks a file to play when the last action run ends (a newer one replaces it).
void defer_auto_play(const state::AppHandlePtr& app, const std::string& path);
// Called when the count of running action runs comes back to zero.
void last_active_run_ended();

}  // namespace qvx::application::audio_gen
