#pragma once
// How a processing cancel reaches running work. The cancel raises one process-wide
// counter; every run remembers the counter's value when it started (its epoch) and
// counts as cancelled once the two differ.
//
// A run that has a PipelineContext keeps its epoch in its own RunCancellation, so a
// cancel of one run can never be undone by another run adopting the counter later.
// Work without a context uses the calling thread's epoch cell (set by the hotkey path
// with ThreadEpochScope) or, failing that, the process-wide fallback mark.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qvx::application::action_orchestrator {

// The process-wide cancel counter.
std::uint64_t cancel_generation();
// The processing cancel: raises the counter by one. Returns the new value.
std::uint64_t raise_cancel_generation();
// The epoch of work that has neither its own cancellation nor a thread cell.
std::uint64_t cancel_fallback_mark();

// One run's epoch. Starts at the current cancel_generation.
class RunCancellation {
public:
    RunCancellation();
    explicit RunCancellation(std::uint64_t epoch) : epoch_(epoch) {}
    // The run takes the current counter as its epoch (a cancel seen so far no longer counts).
    void adopt();
    bool is_cancelled() const;
    std::uint64_t epoch() const { return epoch_.load(); }

private:
    std::atomic<std::uint64_t> epoch_;
};

using RunCancellationPtr = std::shared_ptr<RunCancellation>;
RunCancellationPtr new_run_cancellation();
// A run whose epoch is the given value (a cancel raised since that value counts).
RunCancellationPtr new_run_cancellation_at(std::uint64_t epoch);

// The calling thread's epoch cell while the scope lives; the previous cell comes back
// when it ends. The hotkey path opens one on its trigger thread.
class ThreadEpochScope {
public:
    ThreadEpochScope();
    // The cell starts at the given epoch instead of the current counter.
    explicit ThreadEpochScope(std::uint64_t epoch);
    ~ThreadEpochScope();
    ThreadEpochScope(const ThreadEpochScope&) = delete;
    ThreadEpochScope& operator=(const ThreadEpochScope&) = delete;

private:
    std::optional<std::uint64_t> saved_;
};

// The thread cell's epoch, when the calling thread has one.
std::optional<std::uint64_t> thread_cancel_epoch();

// Sets the calling thread's epoch to the current counter and moves the fallback mark up
// to it (unless the mark is below the thread's previous epoch); without a thread cell
// only the fallback mark moves.
void adopt_current_cancel_epoch();
// True when the counter differs from the thread's epoch, else from the fallback mark.
bool run_is_cancelled();

// The same two for a run that has its own cancellation (no thread cell, no fallback mark).
void adopt_current_cancel_epoch(RunCancellation& run);
bool run_is_cancelled(const RunCancellation& run);

}  // namespace qvx::application::action_orchestrator
