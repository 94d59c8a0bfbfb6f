/*
 * Checks the log line layout, the filter by target and level, and the log file that is cut back to
 * its last lines. Lines written before the file opens are buffered and then flushed to it. A start
 * trims the file to the threshold at once, while a running program lets it grow to twice the
 * threshold before a trim starts in the background. The sink keeps its state outside the tests, so
 * the fixture resets it before and after its tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "core/regex.hpp"
#include "support/temp_dir.hpp"

namespace qvx::log {
namespace {

using qvx::testing::read_file;
using qvx::testing::TempDir;
using qvx::testing::write_file;

// Both ends are included, so (2, 11) gives ten lines. With final_newline false the last line stays
// unterminated.
std::string numbered_lines(int from, int to, bool final_newline = true) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        out += "line " + std::to_string(i);
        if (i < to || final_newline) out += '\n';
    }
    return out;
}

// Counts newline characters, so an unterminated last line adds nothing.
std::size_t count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class LogSink : public ::testing::Test {
protected:
    void SetUp() override { reset_for_tests(); }
    // A trim may still be working on the file in dir, so wait up to 6000 * 10 ms = 60 s for it
    // before the reset; dir is removed as a member after this returns.
    void TearDown() override {
        for (int i = 0; i < 6000 && trim_running_for_tests(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reset_for_tests();
    }
    TempDir dir;
};

TEST(LogLine, LayoutIsTimeLevelMessage) {
    auto re = Regex::compile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (TRACE|DEBUG| INFO| WARN|ERROR) hello\n$)");
    ASSERT_TRUE(re);
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        std::string line = format_log_line(std::chrono::system_clock::now(), level, "hello");
        EXPECT_TRUE(re->search(line)) << line;
    }
    std::string line = format_log_line(std::chrono::system_clock::now(), Level::Warn, "x");
    // The timestamp takes 23 characters, indexes 0 to 22. After it come one separating space and
    // the level right-aligned to five, hence two spaces before WARN.
    EXPECT_EQ(line.substr(23), "  WARN x\n");
    // Milliseconds are zero-padded.
    auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'007));
    // Index 19 is the dot after the seconds; 7 ms must read .007, not .7.
    EXPECT_EQ(format_log_line(t, Level::Info, "m").substr(19, 4), ".007");
}

TEST(LogFilter, DefaultLevelAndLongestCapWins) {
    LogFilter info = build_log_filter(true, false);
    EXPECT_FALSE(info.enabled("quorvalentix_lib::x", Level::Debug));
    EXPECT_TRUE(info.enabled("quorvalentix_lib::x", Level::Info));
    LogFilter debug = build_log_filter(true, true);
    EXPECT_TRUE(debug.enabled("quorvalentix_lib", Level::Debug));
    EXPECT_FALSE(build_log_filter(false, true).enabled("quorvalentix_lib", Level::Debug));
    // Debug mode does not lift the cap on libpulse, which lets warnings through. The longer prefix
    // libpulse::reactor has a stricter cap that drops even errors.
    EXPECT_FALSE(debug.enabled("libpulse::context", Level::Info));
    EXPECT_TRUE(debug.enabled("libpulse::context", Level::Warn));
    EXPECT_FALSE(debug.enabled("libpulse::reactor::poll", Level::Error));
}

TEST(FindTrimOffset, Table) {
    struct Case {
        std::string text;
        std::uint64_t n;
        std::size_t expected;
    };
    const Case cases[] = {
        {"a\nb\nc\n", 0, 6},  // n = 0: the whole length
        {"a\nb\nc\n", 3, 0},  // exactly n lines: keep whole
        {"a\nb\nc\n", 2, 2},  // "b\nc\n"
        {"a\nb\nc", 2, 2},    // no final newline
        {"a\nb\nc\n", 5, 0},  // fewer lines than n
        {"", 1, 0},
    };
    // The result is the byte offset where the last n lines begin. In "a\nb\nc" the unterminated
    // "c" counts as a line, so n = 2 starts at "b", offset 2.
    for (const auto& c : cases) EXPECT_EQ(find_trim_offset(c.text, c.n), c.expected) << c.text << " n=" << c.n;
}

TEST_F(LogSink, StartKeepsAFileOfExactlyMaxLines) {
    set_trim_threshold(10);
    write_file(dir / "app.log", numbered_lines(1, 10));
    open_log_file_at_start(dir.path());
    EXPECT_EQ(read_file(dir / "app.log"), numbered_lines(1, 10));
    EXPECT_EQ(line_count_for_tests(), 10u);
}

TEST_F(LogSink, StartKeepsTheLastMaxLinesAndEndsWithNewline) {
    set_trim_threshold(10);
    write_file(dir / "app.log", numbered_lines(1, 11));
    open_log_file_at_start(dir.path());
    EXPECT_EQ(read_file(dir / "app.log"), numbered_lines(2, 11));

    reset_for_tests();
    set_trim_threshold(10);
    // Of 15 lines the first 15 - 10 = 5 go, and the unterminated last line gains a newline so that
    // the next write starts on its own line.
    write_file(dir / "app.log", numbered_lines(1, 15, false));
    open_log_file_at_start(dir.path());
    EXPECT_EQ(read_file(dir / "app.log"), numbered_lines(6, 15));
}

TEST_F(LogSink, BufferedLinesReachTheFileWhenItOpens) {
    ASSERT_TRUE(write_log_bytes("early\n"));
    EXPECT_FALSE(std::filesystem::exists(dir / "app.log"));
    open_log_file_at_start(dir.path());
    ASSERT_TRUE(write_log_bytes("late\n"));
    EXPECT_EQ(read_file(dir / "app.log"), "early\nlate\n");
    EXPECT_EQ(line_count_for_tests(), 2u);
}

TEST_F(LogSink, TwiceTheLimitStartsOneTrimAndKeepsNewLines) {
    set_trim_threshold(1000);
    open_log_file_at_start(dir.path());
    for (int i = 1; i <= 1999; ++i) ASSERT_TRUE(write_log_bytes("line " + std::to_string(i) + "\n"));
    EXPECT_FALSE(trim_running_for_tests());
    ASSERT_TRUE(write_log_bytes("line 2000\n"));
    // Lines written while the trim may run are kept after the tail.
    for (int i = 2001; i <= 2100; ++i) ASSERT_TRUE(write_log_bytes("line " + std::to_string(i) + "\n"));
    for (int i = 0; i < 6000 && trim_running_for_tests(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(trim_running_for_tests());
    std::string content = read_file(dir / "app.log");
    EXPECT_LT(count_lines(content), 2000u);
    EXPECT_GE(count_lines(content), 1000u);
    EXPECT_EQ(content.substr(content.size() - 10), "line 2100\n");
    // One trim ran: the kept lines are contiguous from the first kept one to the last written.
    int first = std::stoi(content.substr(5, content.find('\n') - 5));
    EXPECT_GT(first, 1000);
    EXPECT_EQ(count_lines(content), static_cast<std::size_t>(2100 - first + 1));
    EXPECT_EQ(line_count_for_tests(), count_lines(content));
}

TEST_F(LogSink, DisabledDropsLines) {
    open_log_file_at_start(dir.path());
    disable_log_file();
    // A dropped line still reports success to the caller.
    ASSERT_TRUE(write_log_bytes("gone\n"));
    EXPECT_EQ(read_file(dir / "app.log"), "");
}

}  // namespace
}  // namespace qvx::log
