/*
 * Covers the two halves of an orderly program end: AsyncRuntime waits a bounded time for its
 * tasks, and exit_cancel raises shared flags that tell work to stop. The exit_cancel state is
 * global, so its test resets it before and after.
 */
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "core/exit_cancel.hpp"

namespace qvx {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRuntimeEnd, WaitsForTasksAndTheTasksTheyQueue) {
    AsyncRuntime runtime(2);
    auto ran = std::make_shared<std::atomic<int>>(0);
    // The task queues two more while shutdown may already be waiting, so a count of 3 proves that
    // nested work is waited for too.
    runtime.spawn([&runtime, ran] {
        runtime.spawn([ran] { ++*ran; });
        runtime.spawn_thread([ran] { ++*ran; });
        ++*ran;
    });
    EXPECT_TRUE(runtime.shutdown_within(60s));
    EXPECT_EQ(ran->load(), 3);
}

TEST(AsyncRuntimeEnd, ATaskPastTheBoundIsLeftRunning) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> task_ended = ended->get_future();
    AsyncRuntime runtime(2);
    // The lambda owns copies of the shared state, since it outlasts the shutdown call.
    runtime.spawn_thread([released, ended] {
        released.wait();
        ended->set_value();
    });
    // The task blocks until release is set further down, so the 20 ms bound must run out.
    EXPECT_FALSE(runtime.shutdown_within(20ms));
    EXPECT_FALSE(runtime.shutdown_within(20ms)) << "a later call does nothing";
    runtime.spawn([] { ADD_FAILURE() << "a task spawned after the end ran"; });
    // The task goes on after the end: it finishes once let go.
    release->set_value();
    EXPECT_EQ(task_ended.wait_for(60s), std::future_status::ready);
}

TEST(ExitCancel, TheEndSetsEveryRegisteredFlagAndFlagsRegisteredLater) {
    exit_cancel::reset();
    auto kept = std::make_shared<std::atomic<bool>>(false);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    // The registration has to stay alive; dropping it, as the next block does, takes the flag out
    // again.
    auto registration = exit_cancel::cancel_on_exit(kept);
    { auto gone = exit_cancel::cancel_on_exit(dropped); }
    EXPECT_FALSE(exit_cancel::program_ending());
    exit_cancel::request();
    EXPECT_TRUE(exit_cancel::program_ending());
    EXPECT_TRUE(kept->load());
    EXPECT_FALSE(dropped->load()) << "a registration that ended is not set";
    auto late = std::make_shared<std::atomic<bool>>(false);
    // Registering after the request sets the flag at once, so late work does not miss the end.
    auto late_registration = exit_cancel::cancel_on_exit(late);
    EXPECT_TRUE(late->load());
    exit_cancel::reset();
    EXPECT_FALSE(exit_cancel::program_ending());
}

}  // namespace
}  // namespace qvx
