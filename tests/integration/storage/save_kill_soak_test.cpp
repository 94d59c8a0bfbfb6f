// Saves killed with SIGKILL in the middle: every store keeps its old or its new content.
// About 200 kills over all the stores keep the test to seconds; the long soak, 1,000 kills
// per store, is bench/save_kill_soak_bench.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/save_soak.hpp"
#include "support/temp_dir.hpp"

namespace qvx::soak {
namespace {

TEST(SaveKillSoak, EveryStoreSurvivesKillsInTheMiddleOfItsSave) {
    const auto stores = soak_stores();
    const int kKills = std::max(10, 200 / static_cast<int>(stores.size()));
    std::uint64_t seed = 30;
    for (const auto& store : stores) {
        testing::TempDir dir;
        const SoakReport report = run_kill_soak(store, dir.path(), kKills, ++seed);
        EXPECT_TRUE(report.faults.empty()) << ::testing::PrintToString(report.faults);
        EXPECT_EQ(report.survived, kKills) << store.name;
        EXPECT_GT(report.saves, 0u) << store.name << ": no child finished a save before its kill";
        std::printf("[ SaveKillSoak ] %-16s %d kills survived (old %d, new %d, mid-write %d, %llu saves)\n",
                    store.name.c_str(), report.survived, report.old_content, report.new_content,
                    report.killed_mid_write, static_cast<unsigned long long>(report.saves));
    }
}

// The soak sees a torn file when there is one: a store written in place tears under the same
// kills (about one kill in five here, so none in 60 is out of reach).
TEST(SaveKillSoak, ASaveWithoutTheTemporaryFileIsCaughtTorn) {
    testing::TempDir dir;
    const SoakReport report = run_kill_soak(plain_write_control(), dir.path(), 60, 7);
    std::printf("[ SaveKillSoak ] %s: %d of %d kills left a torn file\n", report.store.c_str(), report.torn,
                report.kills);
    EXPECT_GT(report.torn, 0);
}

}  // namespace
}  // namespace qvx::soak
