/*
 * Cancels running work by comparing numbers instead of signalling threads: a cancel raises one
 * atomic counter, and work polls whether its remembered epoch still equals it. Epochs sit in a
 * RunCancellation, in a thread-local cell or in the shared fallback mark. Nothing is interrupted,
 * so a run stops only where it asks.
 */
#include "application/action_orchestrator/run_cancellation.hpp"

namespace qvx::application::action_orchestrator {

namespace {

std::atomic<std::uint64_t> g_cancel_generation{0};
std::atomic<std::uint64_t> g_cancel_fallback_mark{0};
thread_local std::optional<std::uint64_t> t_epoch_cell;

}  // namespace

std::uint64_t cancel_generation() { return g_cancel_generation.load(); }
// fetch_add returns the old value, hence the + 1.
std::uint64_t raise_cancel_generation() { return g_cancel_generation.fetch_add(1) + 1; }
std::uint64_t cancel_fallback_mark() { return g_cancel_fallback_mark.load(); }

RunCancellation::RunCancellation() : epoch_(g_cancel_generation.load()) {}
void RunCancellation::adopt() { epoch_.store(g_cancel_generation.load()); }
bool RunCancellation::is_cancelled() const { return g_cancel_generation.load() != epoch_.load(); }

RunCancellationPtr new_run_cancellation() { return std::make_shared<RunCancellation>(); }
RunCancellationPtr new_run_cancellation_at(std::uint64_t epoch) { return std::make_shared<RunCancellation>(epoch); }

// The outer cell is saved before it is overwritten, so scopes can nest.
ThreadEpochScope::ThreadEpochScope() : saved_(t_epoch_cell) { t_epoch_cell = g_cancel_generation.load(); }
ThreadEpochScope::ThreadEpochScope(std::uint64_t epoch) : saved_(t_epoch_cell) { t_epoch_cell = epoch; }
ThreadEpochScope::~ThreadEpochScope() { t_epoch_cell = saved_; }

std::optional<std::uint64_t> thread_cancel_epoch() { return t_epoch_cell; }

void adopt_current_cancel_epoch() {
    const std::uint64_t now = g_cancel_generation.load();
    if (t_epoch_cell) {
        const std::uint64_t previous = *t_epoch_cell;
        t_epoch_cell = now;
        // Move the mark up to the counter unless some other run's mark is already
        // behind this run's previous epoch (then that run still owes its cancel).
        std::uint64_t mark = g_cancel_fallback_mark.load();
        // A failed exchange reloads mark, so both conditions are tested again. With previous 3 and
        // counter 5, a mark of 3 moves to 5, while a mark of 2 stays and fallback work still reads
        // as cancelled.
        while (mark >= previous && mark != now &&
               !g_cancel_fallback_mark.compare_exchange_weak(mark, now)) {
        }
        return;
    }
    g_cancel_fallback_mark.store(now);
}

bool run_is_cancelled() {
    const std::uint64_t now = g_cancel_generation.load();
    if (t_epoch_cell) return now != *t_epoch_cell;
    return now != g_cancel_fallback_mark.load();
}

void adopt_current_cancel_epoch(RunCancellation& run) { run.adopt(); }
bool run_is_cancelled(const RunCancellation& run) { return run.is_cancelled(); }

}  // namespace qvx::application::action_orchestrator
