// The conflict commands on the whole program over the fakes: the scan answers one
// entry per configured hotkey, the check names a chord another client holds as
// taken with free alternatives, and the key table follows the layout.
#include <gtest/gtest.h>

#include "platform/fake/fake_hotkey_probe.hpp"
#include "support/program_test.hpp"

namespace qvx::commands::hotkeys {
namespace {

using json = nlohmann::ordered_json;

// Runs the conflict commands against a scripted probe that decides which chords are taken and what
// a key types. SetUp creates the probe, complete_platform puts that same object into the platform,
// and the test fills it before calling start(). The command checks sit in a callback given to
// set_while_running and run during start(); the log is searched after start() has returned.
class HotkeyConflictCommands : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        probe = std::make_shared<platform::fake::FakeHotkeyProbe>();
    }
    void complete_platform(platform::Platform& platform) override { platform.hotkey_probe = probe; }

    std::shared_ptr<platform::fake::FakeHotkeyProbe> probe;
};

TEST_F(HotkeyConflictCommands, ScanCheckAndKeyTable) {
    // The probe spells chords without angle brackets, unlike the command replies. The v chord is
    // the main trigger's, so the scan must report it; the f chord must be skipped among the
    // alternatives.
    probe->set_taken({"ctrl+alt+shift+v", "ctrl+alt+shift+f"});
    probe->set_typed("a", "a");
    probe->set_typed("y", "z");
    windows->set_while_running([&] {
        auto scan = windows->invoke("main", "scan_os_hotkey_conflicts", json{{"forceRefresh", nullptr}});
        // A failing ASSERT here returns from the lambda alone, so the checks after start() can
        // still run.
        ASSERT_TRUE(scan && scan->ok) << (scan ? scan->value.dump() : "no reply");
        const auto& entries = scan->value["entries"];
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(entries[0]["slot"], json({{"kind", "main_trigger"}}));
        EXPECT_EQ(entries[0]["report"]["hotkey"], "<ctrl>+<alt>+<shift>+v");
        EXPECT_EQ(entries[0]["report"]["status"], "taken");
        EXPECT_EQ(entries[1]["slot"], json({{"kind", "prompt_library"}}));
        EXPECT_EQ(entries[2]["slot"], json({{"kind", "repaste"}}));
        // Recounted from the entries: an ignored conflict stays listed but must not add to
        // conflict_count.
        std::size_t conflicts = 0;
        for (const auto& e : entries) {
            if (e["report"]["is_conflict"].get<bool>() && !e["report"]["ignored"].get<bool>()) ++conflicts;
            if (e["slot"]["kind"] == "action") EXPECT_TRUE(e["slot"].contains("name"));
        }
        EXPECT_EQ(scan->value["conflict_count"], conflicts);

        // Outer spaces, shift in front and a capital V must all be normalized before the chord can
        // match the taken one.
        auto check = windows->invoke("main", "check_os_hotkey_conflict",
                                     json{{"hotkey", " <shift>+<ctrl>+<alt>+V "}, {"currentValue", nullptr}});
        ASSERT_TRUE(check && check->ok) << (check ? check->value.dump() : "no reply");
        EXPECT_EQ(check->value["hotkey"], "<ctrl>+<alt>+<shift>+v");
        EXPECT_EQ(check->value["status"], "taken");
        EXPECT_EQ(check->value["owner"]["kind"], "unknown");
        EXPECT_EQ(check->value["alternatives"].size(), 3u);
        for (const auto& alt : check->value["alternatives"]) EXPECT_NE(alt, "<ctrl>+<alt>+<shift>+f");

        // An empty hotkey still succeeds, with status not_checkable and three alternatives.
        // Leaving out currentValue is accepted, as null was above.
        auto blank = windows->invoke("main", "check_os_hotkey_conflict", json{{"hotkey", ""}});
        ASSERT_TRUE(blank && blank->ok);
        EXPECT_EQ(blank->value["status"], "not_checkable");
        ASSERT_EQ(blank->value["alternatives"].size(), 3u);
        EXPECT_EQ(blank->value["alternatives"][0], "<ctrl>+<alt>+<shift>+g");  // b is in use, f is taken
        for (const auto& alt : blank->value["alternatives"])
            for (const auto& e : entries) EXPECT_NE(alt, e["report"]["hotkey"]);

        auto wrong = windows->invoke("main", "check_os_hotkey_conflict", json{{"hotkey", 5}});
        ASSERT_TRUE(wrong);
        EXPECT_FALSE(wrong->ok);

        auto table = windows->invoke("main", "get_hotkey_key_table");
        ASSERT_TRUE(table && table->ok);
        ASSERT_EQ(table->value.size(), 74u);
        EXPECT_EQ(table->value[0], json({{"vk", 0x41}, {"token", "a"}, {"label", "a"}}));
        // With a at row 0, y is row 24. Its token stays y while the label follows the scripted
        // layout and reads z.
        EXPECT_EQ(table->value[24]["token"], "y");
        EXPECT_EQ(table->value[24]["label"], "z");
        for (const auto& row : table->value) EXPECT_NE(row["token"], "f13");
    });
    ASSERT_EQ(start(), 0);
    EXPECT_NE(app_log().find("[hotkey_conflict] scan entries="), std::string::npos);
    EXPECT_NE(app_log().find("[hotkey_conflict] check hotkey=<ctrl>+<alt>+<shift>+v status=taken owner=unknown:-"),
              std::string::npos);
}

}  // namespace
}  // namespace qvx::commands::hotkeys
