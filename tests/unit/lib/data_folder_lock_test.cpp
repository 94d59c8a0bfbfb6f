/*
 * Checks that one running copy at a time holds a data folder. A claim tries to take the lock and
 * writes its process id and state into a lock file; a later claim reads that text to decide
 * whether to refuse at once or to wait for a copy that is ending. Manual clocks record the sleeps,
 * so waiting can be seen without real delay. A forked child shows that the lock goes away with its
 * process.
 */
#include "lib/data_folder_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace qvx::lib {
namespace {

using Outcome = DataFolderClaim::Outcome;

// Returns an empty string when the file is missing, so the comparison in the test fails instead of
// this helper.
std::string lock_file_text(const std::filesystem::path& dir) {
    std::ifstream in(dir / kDataFolderLockName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A clock whose first sleep runs a step of the test (the other copy ending, say).
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::function<void()> on_first_sleep) : step_(std::move(on_first_sleep)) {}
    SystemTime now() const override { return inner_.now(); }
    MonoTime monotonic_now() const override { return inner_.monotonic_now(); }
    void sleep_for(Duration d) override {
        // The step is taken out before it runs, so later sleeps skip it. It runs before time moves
        // on, so the next attempt already sees its effect.
        if (auto step = std::exchange(step_, nullptr)) step();
        inner_.sleep_for(d);
    }

private:
    testing::ManualClock inner_;
    std::function<void()> step_;
};

TEST(DataFolderLock, OneCopyHoldsTheFolderAndAnotherRunningCopyIsRefused) {
    testing::TempDir home;
    // The folder does not exist yet; the claim has to create it.
    const auto dir = home / ".quorvalentix";
    testing::ManualClock clock;
    auto first = claim_data_folder(dir, clock);
    ASSERT_EQ(first.outcome, Outcome::Held) << first.error;
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(lock_file_text(dir), pid + " running\n");

    // A second claim (its own open file, as another process has) while the first runs.
    auto second = claim_data_folder(dir, clock);
    EXPECT_EQ(second.outcome, Outcome::OtherRunning);
    EXPECT_EQ(second.holder_pid, pid);
    EXPECT_TRUE(clock.sleeps().empty()) << "a running copy is not waited for";

    // Dropping the lock object frees the folder, and the next claim succeeds in the same process.
    first.lock.reset();
    EXPECT_EQ(claim_data_folder(dir, clock).outcome, Outcome::Held);
}

TEST(DataFolderLock, ACopyThatIsEndingIsWaitedForUntilItLetsGo) {
    testing::TempDir home;
    testing::ManualClock plain;
    auto ending = claim_data_folder(home.path(), plain);
    ASSERT_EQ(ending.outcome, Outcome::Held);
    ending.lock->mark_ending();

    // The lock is let go from inside a sleep, so the claim can succeed just by waiting and then
    // trying again.
    SteppingClock clock([&] { ending.lock.reset(); });
    auto next = claim_data_folder(home.path(), clock);
    EXPECT_EQ(next.outcome, Outcome::Held);
    EXPECT_EQ(lock_file_text(home.path()), std::to_string(::getpid()) + " running\n");

    // One that says it is ending but never lets go is refused once the wait is over.
    next.lock->mark_ending();
    // The two seconds pass on the manual clock, and the recorded sleeps show that the claim did
    // wait before it gave up.
    testing::ManualClock waiting;
    auto refused = claim_data_folder(home.path(), waiting, std::chrono::seconds(2));
    EXPECT_EQ(refused.outcome, Outcome::OtherRunning);
    EXPECT_FALSE(waiting.sleeps().empty());
}

TEST(DataFolderLock, ACrashedCopyLeavesTheFolderFree) {
    testing::TempDir home;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit code, because a failed check in the child would not
        // reach the parent's test result.
        testing::ManualClock clock;
        auto claim = claim_data_folder(home.path(), clock);
        ::_exit(claim.outcome == Outcome::Held ? 0 : 1);  // no destructor lets go of the lock
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The dead child's text still says running, yet the claim below succeeds: the lock decides,
    // and the system released it when the child ended.
    EXPECT_EQ(lock_file_text(home.path()), std::to_string(child) + " running\n");

    testing::ManualClock clock;
    EXPECT_EQ(claim_data_folder(home.path(), clock).outcome, Outcome::Held);
}

TEST(DataFolderLock, AFolderThatCannotBeMadeIsReportedNotHeld) {
    testing::TempDir home;
    // A plain file stands where a parent folder is needed, so the folder cannot be created.
    std::ofstream(home / "file") << "x";
    testing::ManualClock clock;
    auto claim = claim_data_folder(home / "file" / "data", clock);
    EXPECT_EQ(claim.outcome, Outcome::Unavailable);
    EXPECT_FALSE(claim.error.empty());
}

}  // namespace
}  // namespace qvx::lib
