/*
 * Checks that a Guarded slot becomes poisoned when an exception leaves the scope of its guard, and
 * that later locks then return an error instead of the value. Poison belongs to one slot and does
 * not clear itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/guarded.hpp"

namespace qvx {
namespace {

TEST(Guarded, PoisonedByAnExceptionGivesTheSlotText) {
    Guarded<int> hotkeys("Hotkey service lock poisoned: ", 1);
    Guarded<int> history("History lock poisoned: ", 2);
    try {
        // The guard must live inside the try block, so that it is destroyed while the exception is
        // still unwinding.
        auto guard = hotkeys.lock();
        ASSERT_TRUE(guard);
        **guard = 5;
        throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
    auto again = hotkeys.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Hotkey service lock poisoned: poisoned lock: another task failed inside");
    // The poison stays and other slots keep working.
    EXPECT_FALSE(hotkeys.lock());
    auto other = history.lock();
    ASSERT_TRUE(other);
    EXPECT_EQ(**other, 2);
}

TEST(Guarded, NormalScopeDoesNotPoisonAndReleasesTheLock) {
    Guarded<int> slot("Settings lock poisoned: ", 0);
    {
        auto guard = slot.lock();
        ASSERT_TRUE(guard);
        **guard = 7;
    }
    // Locking from another thread would wait forever if the first guard had not released the slot.
    std::thread other([&] {
        auto guard = slot.lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(**guard, 7);
    });
    other.join();
    EXPECT_FALSE(slot.is_poisoned());
}

TEST(Guarded, ExceptionCaughtInsideTheScopeDoesNotPoison) {
    Guarded<int> slot("Settings lock poisoned: ", 0);
    {
        auto guard = slot.lock();
        // The handler finishes before the guard is destroyed, so the guard ends in normal flow.
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_TRUE(slot.lock());
}

}  // namespace
}  // namespace qvx
