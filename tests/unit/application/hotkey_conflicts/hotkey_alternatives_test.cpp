/*
 * Covers how replacement chords are proposed and then narrowed down. Candidates come from an
 * existing hotkey or, when there is none, from a fixed fresh list; the filter drops those in use,
 * owned or unsuitable and asks the probe about the rest in one batch. At most three survive, in
 * candidate order. The fake environment records each batch, so the tests can also check what was
 * asked.
 */
#include <gtest/gtest.h>

#include "application/hotkey_conflicts/alternatives.hpp"
#include "support/fake_os_hotkey_env.hpp"

namespace qvx::application::hotkey_conflicts {
namespace {

using testing::FakeOsHotkeyEnvironment;

// Formats the first n chords; the default is far above the length of the lists used here, so it
// means all of them.
std::vector<std::string> texts(const std::vector<domain::ParsedHotkey>& list, std::size_t n = 1000) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size() && i < n; ++i) out.push_back(domain::format_hotkey(list[i]));
    return out;
}

// Dereferences without a check, so the text passed in must be a valid hotkey.
domain::ParsedHotkey parse(const std::string& text) { return *domain::parse_hotkey_string(text); }

TEST(HotkeyAlternatives, CandidateOrderInterleavesOtherModifiersAndOtherKeys) {
    // Only the start of the list is compared item by item; total checks the length of the whole.
    struct Case {
        std::string hotkey;
        std::vector<std::string> starts;
        std::size_t total;
    };
    // Two lists are interleaved: the same key with other modifier sets, and the same modifiers
    // with other keys. For <ctrl>+<alt>+v the first has 4 entries, the five sets less its own, and
    // the second has 35, the 36 letters and digits less v. The second starts just after the
    // current key and wraps round: w, x, y, z, a. Once the shorter list runs out, the longer one
    // continues alone.
    const std::vector<Case> cases = {
        {"<ctrl>+<alt>+v",
         {"<ctrl>+v", "<ctrl>+<alt>+w", "<ctrl>+<shift>+v", "<ctrl>+<alt>+x", "<alt>+<shift>+v", "<ctrl>+<alt>+y",
          "<ctrl>+<alt>+<shift>+v", "<ctrl>+<alt>+z", "<ctrl>+<alt>+a"},
         4 + 35},
        // A lone alt has no second list.
        {"<alt>+k", {"<ctrl>+k", "<ctrl>+<alt>+k", "<ctrl>+<shift>+k", "<alt>+<shift>+k", "<ctrl>+<alt>+<shift>+k"}, 5},
        // Digits try the other digits before any letter.
        {"<ctrl>+5", {"<ctrl>+<alt>+5", "<ctrl>+6", "<ctrl>+<shift>+5", "<ctrl>+7", "<alt>+<shift>+5", "<ctrl>+8",
                      "<ctrl>+<alt>+<shift>+5", "<ctrl>+9", "<ctrl>+0", "<ctrl>+1"}, 4 + 35},
        // A function key walks all 36 keys a..z, 0..9.
        {"<ctrl>+<f9>", {"<ctrl>+<alt>+<f9>", "<ctrl>+a", "<ctrl>+<shift>+<f9>", "<ctrl>+b"}, 4 + 36},
        // cmd differs from every set; its second list has no modifier at all.
        {"<cmd>+v", {"<ctrl>+v", "w", "<ctrl>+<alt>+v", "x"}, 5 + 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hotkey);
        auto all = suggest_alternative_hotkeys(parse(c.hotkey));
        EXPECT_EQ(texts(all, c.starts.size()), c.starts);
        EXPECT_EQ(all.size(), c.total);
    }
    // The fresh list uses all three modifiers. Eight preferred letters, b to v, come first, then
    // the remaining letters from a, then the digits, which gives 36 with 9 at the end.
    auto fresh = texts(free_suggestion_candidates());
    ASSERT_EQ(fresh.size(), 36u);
    EXPECT_EQ(std::vector<std::string>(fresh.begin(), fresh.begin() + 9),
              (std::vector<std::string>{"<ctrl>+<alt>+<shift>+b", "<ctrl>+<alt>+<shift>+f", "<ctrl>+<alt>+<shift>+g",
                                        "<ctrl>+<alt>+<shift>+h", "<ctrl>+<alt>+<shift>+j", "<ctrl>+<alt>+<shift>+k",
                                        "<ctrl>+<alt>+<shift>+m", "<ctrl>+<alt>+<shift>+v",
                                        "<ctrl>+<alt>+<shift>+a"}));
    EXPECT_EQ(fresh.back(), "<ctrl>+<alt>+<shift>+9");
}

TEST(HotkeyAlternatives, FilterSkipsEverythingInUseOrOwned) {
    FakeOsHotkeyEnvironment env;
    // With no probe the filter has to decide from the tables and the environment alone, and the
    // result is simply the first three accepted.
    env.probe_supported = false;
    env.labels["<ctrl>+<alt>+<shift>+g"] = "os_fn.system_shortcut";
    env.shortcut_files["<ctrl>+<alt>+<shift>+h"] = "Notes";
    env.altgr["<ctrl>+<alt>+<shift>+j"] = "ĳ";
    env.processes = {"keepass.exe"};
    // Taken after the bindings, files and processes are set, so that it can reflect them.
    auto snapshot = take_environment_snapshot(env);
    std::vector<domain::ParsedHotkey> candidates = {
        parse("<ctrl>+<alt>+<shift>+b"), parse("<ctrl>+<alt>+<shift>+b"),  // in use, then a repeat
        parse("<cmd>+l"),                                                   // reserved
        parse("<ctrl>+c"),                                                  // standard
        parse("<ctrl>+<alt>+<shift>+g"), parse("<ctrl>+<alt>+<shift>+h"), parse("<ctrl>+<alt>+<shift>+j"),
        parse("<ctrl>+<alt>+<shift>+a"),  // KeePass, hidden entry
        parse("w"), parse("<f8>"),        // bare typing key never; a bare function key may be
        parse("<ctrl>+<alt>+<shift>+k"), parse("<ctrl>+<alt>+<shift>+m"), parse("<ctrl>+<alt>+<shift>+v")};
    auto result = filter_free_alternatives(candidates, {"<ctrl>+<alt>+<shift>+b"}, snapshot, env);
    // <f8>, k and m fill the three places, so v is left out although nothing speaks against it.
    EXPECT_EQ(result, (std::vector<std::string>{"<f8>", "<ctrl>+<alt>+<shift>+k", "<ctrl>+<alt>+<shift>+m"}));
    EXPECT_TRUE(env.probe_calls.empty());
}

TEST(HotkeyAlternatives, NeverProposesABareTypingKey) {
    FakeOsHotkeyEnvironment env;
    auto snapshot = take_environment_snapshot(env);
    // Every same-modifier alternative of a Windows-key hotkey is a bare key.
    auto result = filter_free_alternatives(suggest_alternative_hotkeys(parse("<cmd>+<f9>")), {}, snapshot, env);
    // A chord with a modifier contains a plus sign in its text and a bare key does not, so this
    // finds bare keys without parsing.
    for (const auto& text : result) EXPECT_NE(text.find('+'), std::string::npos) << text;
    ASSERT_EQ(env.probe_calls.size(), 1u);
    // Bare keys are dropped before the probe, not merely removed from its answer.
    for (const auto& text : env.probe_calls[0]) EXPECT_NE(text.find('+'), std::string::npos) << text;
}

TEST(HotkeyAlternatives, ProbeConfirmsUpToFortyAcceptedCandidates) {
    FakeOsHotkeyEnvironment env;
    auto snapshot = take_environment_snapshot(env);
    auto candidates = free_suggestion_candidates();
    // Set after the snapshot and still respected, because the probe is asked during filtering.
    // With b and g refused, the first three left are f, h and j.
    env.taken = {"<ctrl>+<alt>+<shift>+b", "<ctrl>+<alt>+<shift>+g"};
    auto result = filter_free_alternatives(candidates, {}, snapshot, env);
    EXPECT_EQ(result, (std::vector<std::string>{"<ctrl>+<alt>+<shift>+f", "<ctrl>+<alt>+<shift>+h",
                                                "<ctrl>+<alt>+<shift>+j"}));
    ASSERT_EQ(env.probe_calls.size(), 1u);
    EXPECT_EQ(env.probe_calls[0].size(), 36u);  // fewer than 40 candidates exist

    // Every candidate refused: nothing to offer.
    for (const auto& c : candidates) env.taken.insert(domain::format_hotkey(c));
    EXPECT_TRUE(filter_free_alternatives(candidates, {}, snapshot, env).empty());

    // A probe without an answer falls back to the first three accepted.
    env.probe_returns_nothing = true;
    // The fake still lists every candidate as taken, so these three come from the accepted list
    // and not from a probe answer.
    EXPECT_EQ(filter_free_alternatives(candidates, {}, snapshot, env).size(), 3u);

    // The limit is 40 accepted candidates.
    env.probe_calls.clear();
    // Four other modifier sets plus 36 letters and digits make exactly 40 candidates, and all of
    // them pass the earlier checks. The calls were cleared first because the fake keeps adding to
    // them.
    filter_free_alternatives(suggest_alternative_hotkeys(parse("<ctrl>+<alt>+<f9>")), {}, snapshot, env);
    ASSERT_EQ(env.probe_calls.size(), 1u);
    EXPECT_EQ(env.probe_calls[0].size(), 40u);
}

}  // namespace
}  // namespace qvx::application::hotkey_conflicts
