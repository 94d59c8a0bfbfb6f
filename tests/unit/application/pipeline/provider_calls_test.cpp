/*
 * Tests the two steps around a provider call: the daily limit that admits or refuses it, and the
 * rewriting of provider errors into messages for the user. The limit test drives provider_chat
 * with a clock set by hand, a provider that counts calls, and a counter file in a temporary
 * directory. Its steps build on each other, since the stored day and count carry over from one to
 * the next. The error test feeds messages through classify_provider_error, which changes the error
 * in place.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "application/pipeline/provider_calls.hpp"
#include "support/locale_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx::application::pipeline {
namespace {

using domain::ActionErrorKind;
using domain::ProviderError;

// A clock that moves only when told to. Sleeping advances the wall time at once instead of
// waiting, and the monotonic time stays at zero, so it cannot measure elapsed time.
class SettableClock final : public Clock {
public:
    explicit SettableClock(SystemTime t) : now_(t) {}
    SystemTime now() const override { return now_; }
    MonoTime monotonic_now() const override { return MonoTime{}; }
    // The cast is needed because the two durations may tick in different units, and a conversion
    // to a coarser one is not implicit.
    void sleep_for(Duration d) override { now_ += std::chrono::duration_cast<SystemTime::duration>(d); }
    void set(SystemTime t) { now_ = t; }

private:
    SystemTime now_;
};

// Builds the time in the machine's own zone, so the midnight in the test is local midnight
// wherever it runs. std::tm counts years from 1900 and months from 0, hence March 2025 is stored
// as 125 and 2.
Clock::SystemTime local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out daylight saving for that date. A wrong fixed value
    // could shift the time by an hour and move 23:59 into the next day.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Counts the calls that reach it.
class CountingProvider final : public domain::AiProvider {
public:
    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage>,
                                                   const domain::ProviderConfig&) override {
        ++calls;
        return domain::ChatReply{"ok", std::nullopt};
    }
    int calls = 0;
};

TEST(DailyApiLimit, RefusesTheFourthCallAndSurvivesARestartAndRollsOverAtLocalMidnight) {
    test::EnglishLocaleGuard english;
    qvx::testing::TempDir dir;
    auto clock = std::make_shared<SettableClock>(local_time(2025, 3, 9, 23, 59, 0));
    // The counter shares this clock object, so a later set() changes the day it sees without
    // reloading it.
    auto counter = infrastructure::catalogs::make_api_call_counter_slot(infrastructure::catalogs::load_api_call_counter(dir.path(), clock));
    CountingProvider provider;
    domain::ProviderConfig config;
    // With a limit of 3 these calls use up the whole day. ASSERT stops the test here, as every
    // later count depends on them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(provider_chat({}, provider, config, *counter, 3));

    // A restart: the counter comes back from its file.
    counter = infrastructure::catalogs::make_api_call_counter_slot(infrastructure::catalogs::load_api_call_counter(dir.path(), clock));
    // The refusal comes before the provider is reached, which is why provider.calls still reads 3
    // below.
    auto refused = provider_chat({}, provider, config, *counter, 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ActionErrorKind::ApiLimitError);
    EXPECT_EQ(refused.error().message, "Daily API limit reached (3/3). Increase in Settings > General > Data.");
    EXPECT_EQ(provider.calls, 3);

    // A local provider is neither limited nor counted.
    config.is_local = true;
    // The day's limit is already used up, yet this call goes through: the provider sees a fourth
    // call while the stored count stays at 3.
    EXPECT_TRUE(provider_chat({}, provider, config, *counter, 3));
    EXPECT_EQ((*counter->lock())->count, 3u);
    config.is_local = false;

    // Checking on a new day resets only in memory; the file keeps the old day.
    clock->set(local_time(2025, 3, 10, 0, 0, 1));
    ASSERT_TRUE(check_daily_api_limit(**counter->lock(), 3));
    EXPECT_EQ(infrastructure::catalogs::load_api_call_counter(dir.path(), clock).day, "2025-03-09");
    // The first recorded call of the new day is what rewrites the file, now with the new date and
    // a count of 1.
    EXPECT_TRUE(provider_chat({}, provider, config, *counter, 3));
    auto reloaded = infrastructure::catalogs::load_api_call_counter(dir.path(), clock);
    EXPECT_EQ(reloaded.day, "2025-03-10");
    EXPECT_EQ(reloaded.count, 1u);
    // Three calls before the restart, one local and one on the new day; the refused call is not
    // among them.
    EXPECT_EQ(provider.calls, 5);

    // The returned optional holds the refusal; nullopt would mean that the call was admitted.
    EXPECT_FALSE(record_api_call(false, *counter, 0, "chat") == std::nullopt);  // a limit of 0 refuses all
}

TEST(ClassifyProviderError, Table) {
    test::EnglishLocaleGuard english;
    struct Case {
        const char* name;
        std::string message;
        ActionErrorKind kind_in;
        std::string expected;
        ActionErrorKind kind_out;
    };
    // Kept in a variable because the expected text must repeat the raw message word for word.
    const std::string unsupported = "OpenAI API Error (400): Unsupported parameter: 'temperature'";
    // An empty expected text means that only the kind is checked in that row. A 400 about an
    // unsupported parameter gets advice but keeps its kind, a 429 turns into ApiLimitError, and a
    // 500 passes through with message and kind unchanged.
    const std::vector<Case> cases = {
        {"unsupported field", unsupported, ActionErrorKind::ProviderError,
         "The model rejected a request field the app sends. Open Settings → Connections → this connection → Sent "
         "fields and switch the named field off (or change its value).\n\nRaw error: " + unsupported,
         ActionErrorKind::ProviderError},
        {"retry after", "API Error (429): slow down Retry-After: 20", ActionErrorKind::ProviderError,
         "Rate limited — try again in 20s.\n\nRaw error: API Error (429): slow down Retry-After: 20",
         ActionErrorKind::ApiLimitError},
        {"flattened", "API Error (429):\n  too   many", ActionErrorKind::ProviderError, "", ActionErrorKind::ApiLimitError},
        {"no 400 or 429", "API Error (500): boom", ActionErrorKind::ProviderUnavailable, "API Error (500): boom",
         ActionErrorKind::ProviderUnavailable},
    };
    for (const auto& c : cases) {
        ProviderError e{c.message, std::nullopt, c.kind_in, {}};
        classify_provider_error(e);
        if (!c.expected.empty()) EXPECT_EQ(e.message, c.expected) << c.name;
        EXPECT_EQ(e.kind, c.kind_out) << c.name;
    }
    // The code is recognised without the "API Error (429)" wrapping, and the raw text survives in
    // the new message.
    ProviderError quota{"429 insufficient_quota", std::nullopt, ActionErrorKind::ProviderError, {}};
    classify_provider_error(quota);
    EXPECT_NE(quota.message.find("429 insufficient_quota"), std::string::npos);
    EXPECT_EQ(quota.kind, ActionErrorKind::ApiLimitError);

    // Line breaks and runs of blanks in the raw message shrink to single spaces.
    ProviderError flat{"API Error (429):\n  too   many", std::nullopt, ActionErrorKind::ProviderError, {}};
    classify_provider_error(flat);
    EXPECT_NE(flat.message.find("API Error (429): too many"), std::string::npos);

    // This number is too large for a 64-bit integer. No waiting time is shown then, but the error
    // still counts as a rate limit.
    ProviderError huge{"429 retry after 99999999999999999999999", std::nullopt, ActionErrorKind::ProviderError, {}};
    classify_provider_error(huge);
    EXPECT_EQ(huge.message.find("try again in"), std::string::npos);
    EXPECT_EQ(huge.kind, ActionErrorKind::ApiLimitError);
}

}  // namespace
}  // namespace qvx::application::pipeline
