#pragma once
// The GTK main thread: which thread it is, handing work to it, and waiting
// for an answer from it. All GTK and WebKit calls happen there.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qvx::platform::linux_gtk {

// Records the calling thread as the main thread. Called once, by the window
// system, on the thread that runs gtk_init and the main loop.
void mark_main_thread();
bool on_main_thread();

// Queues a task on the default main context (FIFO among posted tasks). Never
// runs it inline, even on the main thread. Exceptions are caught and logged.
void post_to_main_loop(std::function<void()> task);

// How long a caller off the main thread waits for the main thread's answer.
inline constexpr std::chrono::seconds kMainThreadAnswerTimeout{10};

// Runs fn on the main thread and returns its Result: inline when already
// there, otherwise posted and waited for (bounded; a timeout is an error).
template <typename T>
Result<T> call_on_main(std::function<Result<T>()> fn) {
    if (on_main_thread()) return fn();
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result<T>> value;
    };
    auto slot = std::make_shared<Slot>();
    post_to_main_loop([slot, fn = std::move(fn)]() mutable {
        Result<T> r = fn();
        std::lock_guard lock(slot->mutex);
        slot->value.emplace(std::move(r));
        slot->ready.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_for(lock, kMainThreadAnswerTimeout, [&] { return slot->value.has_value(); })) {
        return fail("the main thread did not answer in time");
    }
    return std::move(*slot->value);
}

// Runs fn on the main thread: inline when already there, otherwise posted
// without waiting. Returns ok() at once in the second case.
Result<void> run_on_main(std::function<Result<void>()> fn);

}  // namespace qvx::platform::linux_gtk
