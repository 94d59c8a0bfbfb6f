// The stored files across starts of the whole program on the fake window system: damaged
// files kept, actions that share an id, a translation file cut short, and a data folder
// that cannot be written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/locale_test_support.hpp"
#include "support/program_test.hpp"

namespace qvx::lib {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using platform::fake::FakeWindowSystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

std::vector<json> payloads_of(FakeWindowSystem& windows, const std::string& event) {
    std::vector<json> out;
    for (const auto& e : windows.emitted())
        if (e.event == event) out.push_back(e.payload);
    return out;
}

class StoreRecovery : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        forget_kept_files();
    }
    void TearDown() override {
        forget_kept_files();
        ProgramTest::TearDown();
    }
    // Starts the program once, the front end reporting ready; `during` runs while it runs.
    void run_once(std::function<void()> during = {}) {
        windows = std::make_shared<FakeWindowSystem>();
        windows->set_while_running([&] {
            ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
            if (during) during();
        });
        ASSERT_EQ(start(), 0);
    }
    // The copies "<stem>.json.<time>.bak" beside the store, by name, with their contents.
    std::map<std::string, std::string> older_copies(const std::string& stem) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(data_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(stem + ".json.") && name.ends_with(".bak") && name != stem + ".json.bak")
                out[name] = read_file(entry.path());
        }
        return out;
    }

    qvx::test::EnglishLocaleGuard english;  // a start in German leaves its texts active
};

TEST_F(StoreRecovery, AStoreDamagedTwiceKeepsBothDamagedCopies) {
    const std::vector<std::string> stores{"actions", "connections", "quick_prompts", "user_prompts", "chat_history"};
    fs::create_directories(data_dir());
    write_file(data_dir() / "settings.json", R"({"chat_persist_history": true})");
    for (const auto& store : stores) write_file(data_dir() / (store + ".json"), "{ first damage of " + store);
    run_once();
    for (const auto& store : stores) {
        EXPECT_EQ(read_file(data_dir() / (store + ".json.bak")), "{ first damage of " + store) << store;
        EXPECT_TRUE(older_copies(store).empty()) << store;
    }

    for (const auto& store : stores) write_file(data_dir() / (store + ".json"), "[ second damage of " + store);
    run_once();
    for (const auto& store : stores) {
        EXPECT_EQ(read_file(data_dir() / (store + ".json.bak")), "[ second damage of " + store) << store;
        auto older = older_copies(store);
        ASSERT_EQ(older.size(), 1u) << store;
        EXPECT_EQ(older.begin()->second, "{ first damage of " + store) << older.begin()->first;
    }
    // The damaged stores were started afresh: the built-in actions are back.
    EXPECT_EQ(json::parse(read_file(data_dir() / "actions.json"))["actions"].size(), 30u);

    // The same damage found again is the copy already kept: no third copy.
    write_file(data_dir() / "actions.json", "[ second damage of actions");
    run_once();
    EXPECT_EQ(older_copies("actions").size(), 1u);
    EXPECT_EQ(read_file(data_dir() / "actions.json.bak"), "[ second damage of actions");
}

TEST_F(StoreRecovery, AnActionWhoseIdIsTakenGetsANewIdAndIsKeptForGood) {
    json deleted = json::array();
    auto action = [](const std::string& id, const std::string& name) {
        return json{{"id", id}, {"kind", "user"}, {"mode", "ai_transform"}, {"name", name}, {"description", ""},
                    {"enabled", true}};
    };
    json first = action("mine", "First");
    json second = action("mine", "Second");
    second["chained_action_id"] = "other";
    fs::create_directories(data_dir());
    write_file(data_dir() / "actions.json",
               json{{"catalog_version", 2},
                    {"actions", {first, second, action("other", "Other")}},
                    {"deleted_default_ids", deleted}}
                   .dump(2));
    auto stored_ids = [&] {
        std::map<std::string, std::string> by_name;
        const json stored = json::parse(read_file(data_dir() / "actions.json"));
        for (const auto& a : stored["actions"])
            by_name[a["name"].get<std::string>()] = a["id"].get<std::string>();
        return by_name;
    };

    run_once([&] {
        auto listed = windows->invoke("main", "get_actions");
        ASSERT_TRUE(listed && listed->ok);
        std::set<std::string> names, ids;
        for (const auto& a : listed->value) {
            names.insert(a["name"].get<std::string>());
            ids.insert(a["id"].get<std::string>());
        }
        EXPECT_TRUE(names.count("First") && names.count("Second") && names.count("Other"));
        EXPECT_EQ(ids.size(), listed->value.size()) << "every id once";
    });
    auto after_first = stored_ids();
    EXPECT_EQ(after_first["First"], "mine");
    EXPECT_NE(after_first["Second"], "mine");
    EXPECT_EQ(after_first["Second"].size(), 36u) << after_first["Second"];
    EXPECT_NE(app_log().find("duplicate action id 'mine' ('Second') given the new id '" + after_first["Second"]),
              std::string::npos);
    const json stored = json::parse(read_file(data_dir() / "actions.json"));
    for (const auto& a : stored["actions"])
        if (a["name"] == "Second") EXPECT_EQ(a["chained_action_id"], "other");

    run_once();
    EXPECT_EQ(stored_ids(), after_first) << "the new id is kept at the next start";
}

// A start cut short or a full disk leaves a translation whose first line, with the right
// fingerprint, is all that is right: the next start writes it whole again.
TEST_F(StoreRecovery, ATranslationCutShortBehindAGoodFirstLineIsWrittenAgainAtTheNextStart) {
    fs::create_directories(data_dir());
    write_file(data_dir() / "settings.json", R"({"app": {"language": "de"}})");
    run_once();
    const fs::path german = data_dir() / "locales" / "de.json";
    const std::string whole = read_file(german);
    const std::string quit = json::parse(whole)["tray.quit"];
    ASSERT_NE(quit, "Quit");
    write_file(german, whole.substr(0, whole.size() / 2));

    run_once([&] {
        auto texts = windows->invoke("main", "get_ui_text");
        ASSERT_TRUE(texts && texts->ok);
        EXPECT_EQ(texts->value["tray.quit"], quit) << "German again, not English";
    });
    EXPECT_EQ(read_file(german), whole);
    EXPECT_NE(app_log().find("[locale] Bundled de.json updated — overwriting local copy"), std::string::npos);

    // A whole file is left as it is.
    const auto written = fs::last_write_time(german);
    run_once();
    EXPECT_EQ(fs::last_write_time(german), written);
}

// The data folder lies under a regular file, so nothing can be made or written in it (as
// root too). The start says so once; a change then fails with the save's own text; once
// the folder can be written, the next save takes the notices away.
TEST_F(StoreRecovery, ADataFolderThatCannotBeWrittenIsToldAtStartUntilASaveSucceeds) {
    const fs::path blocker = home.path() / "not-a-folder";
    write_file(blocker, "");
    ::setenv("HOME", blocker.c_str(), 1);
    const fs::path folder = blocker / ".quorvalentix";
    const json delete_one = {{"actionId", "default_shorten"}};
    const json delete_two = {{"actionId", "default_casual_tone"}};

    windows->set_while_running([&] {
        auto save_notices = [&] {
            std::vector<json> out;
            for (const auto& p : payloads_of(*windows, "action-error"))
                if (p.value("category", "") == "save") out.push_back(p);
            return out;
        };
        EXPECT_TRUE(save_notices().empty()) << "held until the front end is ready";
        ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
        auto notices = save_notices();
        ASSERT_EQ(notices.size(), 1u);
        const std::string text = notices[0]["message"];
        EXPECT_EQ(text, "The data folder " + folder.string() +
                            " cannot be written (Not a directory (os error 20)). Changes you make now will not be "
                            "kept.");
        EXPECT_EQ(notices[0]["level"], "error");
        EXPECT_EQ(notices[0]["bring_to_front"], true);

        // A change: its save fails with its own text.
        auto deleted = windows->invoke("main", "delete_action", delete_one);
        ASSERT_TRUE(deleted && deleted->ok) << (deleted ? deleted->value.dump() : "no reply");
        notices = save_notices();
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[1]["message"], "Actions: write error: Not a directory (os error 20)");
        EXPECT_TRUE(payloads_of(*windows, "save-recovered").empty());

        // The folder can be written again: the next change is saved and the notices go.
        fs::remove(blocker);
        fs::create_directories(folder);
        deleted = windows->invoke("main", "delete_action", delete_two);
        ASSERT_TRUE(deleted && deleted->ok);
        EXPECT_EQ(payloads_of(*windows, "save-recovered").size(), 1u);
        EXPECT_EQ(save_notices().size(), 2u) << "no new notice";
        const json stored = json::parse(read_file(folder / "actions.json"));
        EXPECT_EQ(stored["deleted_default_ids"], json::array({"default_shorten", "default_casual_tone"}))
            << "the earlier change is in the file too";

        // Later saves that succeed say nothing more.
        ASSERT_TRUE(windows->invoke("main", "delete_action", json{{"actionId", "default_sfx"}}));
        EXPECT_EQ(payloads_of(*windows, "save-recovered").size(), 1u);
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(StoreRecovery, AWritableDataFolderIsNotToldAbout) {
    run_once();
    for (const auto& p : payloads_of(*windows, "action-error")) EXPECT_NE(p.value("category", ""), "save") << p.dump();
    EXPECT_TRUE(payloads_of(*windows, "save-recovered").empty());
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".write-check")) << entry.path();
}

}  // namespace
}  // namespace qvx::lib
