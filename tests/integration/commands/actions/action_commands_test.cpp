// The action catalog commands as the front end calls them: the program's own command
// table and application state over a temp data folder, the fake window system, and a
// hotkey service that records what it is asked to bind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/settings_file.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"

namespace qvx::commands::actions {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeWindowSystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

// Invokes commands by name from a fake window, through the real dispatcher and command table, and
// checks what they leave behind. A change can show in the reply, in the catalog read back with
// get_actions, in actions.json, in emitted events and in the hotkey service's update counter;
// refused calls are checked to leave these alone. In the fixture tests open() must come first, as
// it builds the state, the table and the window the helpers rely on. The last test runs the whole
// program twice instead, to show that a stored action survives a restart.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";


// The smallest action the commands accept; tests add a trigger, link or mode to it. An empty name
// falls back to the id, except that an empty id leaves both empty.
json user_action(const std::string& id, const std::string& name = "") {
    return json{{"id", id}, {"kind", "user"}, {"mode", "ai_transform"}, {"name", name.empty() ? id : name},
                {"description", ""}, {"enabled", true}};
}

// Works on its own copy, so an action the caller still holds stays unlinked.
json linked(json action, const std::string& follower) {
    action["chained_action_id"] = follower;
    return action;
}

// Opening is left to each test because the seed has to be on disk before the state is created from
// it.
class ActionCommands : public ::testing::Test {
protected:
    // The state and the handle hold each other; the program lets go of them at exit.
    void TearDown() override {
        // The check covers a test that ends before open() has made the handle.
        if (app) app->managed.clear();
    }

    // Starts on the built-in catalog, or on exactly the given actions when a seed is given.
    void open(std::optional<json> seed = std::nullopt) {
        if (seed) {
            json deleted = json::array();
            // Listing the built-ins as deleted keeps the loader from adding them to the seed, so a
            // seed of 99 actions opens as exactly 99.
            for (const auto& a : infrastructure::catalogs::default_action_set(std::nullopt)) deleted.push_back(a.id);
            json file{{"catalog_version", 2}, {"actions", *seed}, {"deleted_default_ids", deleted}};
            write_file(dir.path() / "actions.json", file.dump(2));
        }
        windows = std::make_shared<FakeWindowSystem>();
        app = std::make_shared<state::AppHandle>();
        // The fake windows and the clock go into the handle before the state is created, since
        // creation is given the handle and may use them.
        app->platform.windows = windows;
        app->platform.clock = shared_default_clock();
        state = lib::create_app_state(app, dir.path());
        // A plain pointer to the service the state owns, valid while state lives. It lets tests
        // read the counter without taking the outer lock again.
        hotkeys = state->hotkey_service->lock()->get().get();
        // Taken after creation, so bindings made at start-up do not count as a command's work.
        updates_at_open = hotkeys->action_updates();
        app->managed.manage(state);
        table = lib::build_command_table();
        // The handler captures this fixture and reads app and table at call time, so both have to
        // stay in place while commands are invoked.
        windows->set_command_handler(
            [this](platform::CommandInvocation inv) { return lib::dispatch_command(app, table, std::move(inv)); });
        platform::WindowConfig config;
        config.label = "main";
        ASSERT_TRUE(windows->create_window(config));
    }

    // A call that gets no reply at all is reported here and yields a default reply, which lets the
    // caller go on. Whether the command succeeded is for ok() and refused() to judge.
    platform::fake::Reply call(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args));
        EXPECT_TRUE(reply) << command;
        return reply.value_or(platform::fake::Reply{});
    }
    json ok(const std::string& command, json args = json::object()) {
        auto reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return reply.value;
    }
    // The error text of a refused call.
    std::string refused(const std::string& command, json args) {
        auto reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.value.dump();
        // An error that is not a plain string comes back as JSON text, so a comparison still shows
        // what was received.
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }
    json create(json action) { return ok("create_action", json{{"action", std::move(action)}}); }
    json update(json action) {
        // The id is copied out first because the action is moved into the arguments on the next
        // line.
        std::string id = action["id"];
        return ok("update_action", json{{"actionId", id}, {"action", std::move(action)}});
    }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& a : ok("get_actions")) out.push_back(a["id"]);
        return out;
    }
    // An unknown id gives JSON null, which is why tests for absence ask is_object().
    json stored(const std::string& id) {
        for (const auto& a : ok("get_actions"))
            if (a["id"] == id) return a;
        return nullptr;
    }
    json actions_file() { return json::parse(read_file(dir.path() / "actions.json")); }
    std::size_t events(const std::string& name) {
        std::size_t n = 0;
        // Adds the comparison as 0 or 1. The count runs from the creation of the window system,
        // start-up included.
        for (const auto& e : windows->emitted()) n += e.event == name;
        return n;
    }
    // Hotkey re-registrations since the state was opened.
    int hotkey_updates() { return static_cast<int>(hotkeys->action_updates() - updates_at_open); }
    // Sets the link directly, in memory and on disk, because tests read the settings file
    // afterwards. The settings lock is released on return, before a command may need it.
    void set_promptbar_link(const std::string& id) {
        auto settings = state::lock_settings(*state);
        ASSERT_TRUE(settings);
        (*settings)->promptbar_chained_action_id = id;
        ASSERT_TRUE(config::save_settings(**settings, state->settings_path));
    }
    json settings_file() { return json::parse(read_file(state->settings_path)); }

    qvx::testing::LogCapture logs;
    // Members are destroyed in reverse order, so the state, handle and windows declared below are
    // released before the folder is removed.
    qvx::testing::TempDir dir;
    std::shared_ptr<FakeWindowSystem> windows;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    infrastructure::hotkeys::HotkeyService* hotkeys = nullptr;
    std::uint64_t updates_at_open = 0;
    CommandTable table;
};

TEST_F(ActionCommands, ValidationRefusesBeforeAnythingIsStored) {
    open();
    const std::string before = read_file(dir.path() / "actions.json");
    struct Case {
        json action;
        std::string error;
    };
    // One case per rule: characters not allowed in an id, an empty id, a name one character over
    // the limit of 200, and a missing field.
    std::vector<Case> cases{
        {user_action("a.b"), "Invalid action ID format"},
        {user_action("a b"), "Invalid action ID format"},
        {user_action(""), "The action needs an ID"},
        {user_action("long", std::string(201, 'n')), "name exceeds maximum length (200 characters)"},
        {json{{"id", "x"}, {"mode", "ai_transform"}, {"name", "X"}, {"description", ""}}, "missing field `kind`"},
    };
    for (const auto& c : cases) {
        // Compares as many characters as the expected text has, since an error may go on with
        // further detail.
        EXPECT_EQ(refused("create_action", json{{"action", c.action}}).substr(0, c.error.size()), c.error)
            << c.action.dump().substr(0, 80);
    }
    EXPECT_NE(refused("create_action", json::object()).find("action"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() / "actions.json"), before);
    EXPECT_EQ(events("refresh"), 0u);
    EXPECT_EQ(hotkey_updates(), 0);

    // Letters and digits of any script pass, and names are counted in characters.
    std::string two_byte_name;
    // 150 characters of 2 bytes are 300 bytes: within the limit of 200 when characters are
    // counted, over it if bytes were.
    for (int i = 0; i < 150; ++i) two_byte_name += "\xC3\xA9";
    // The literal is split before the "d" because a hex escape takes every hex digit that follows;
    // unsplit, "\xB8d" would be read as one escape.
    EXPECT_EQ(create(user_action("\xC3\xBCn\xC3\xAF-c\xC3\xB8" "d\xC3\xA9_9", two_byte_name))["name"], two_byte_name);
    EXPECT_EQ(create(user_action("\xE6\x95\xB0\xE6\x8D\xAE", std::string(200, 'n')))["name"], std::string(200, 'n'));
}

TEST_F(ActionCommands, CreateStoresTheHundredthActionAndRefusesTheNext) {
    json seed = json::array();
    // 99 seeded actions leave room for exactly one more below the limit of 100.
    for (int i = 0; i < 99; ++i) seed.push_back(user_action("u" + std::to_string(i)));
    open(seed);
    ASSERT_EQ(ids().size(), 99u);
    create(user_action("hundredth"));
    EXPECT_EQ(refused("create_action", json{{"action", user_action("one-too-many")}}),
              "Maximum number of actions reached");
    EXPECT_EQ(actions_file()["actions"].size(), 100u);
    // A new action without a link goes to the end of the list.
    EXPECT_EQ(ids().back(), "hundredth");
}

TEST_F(ActionCommands, CreateRefusesAnIdThatIsAlreadyStored) {
    open();
    const auto count = ids().size();
    // A built-in's id is as taken as a user's, and create never acts as an update: the stored name
    // is checked below.
    EXPECT_EQ(refused("create_action", json{{"action", user_action("paste_plain", "Impostor")}}),
              "An action with this ID already exists");
    EXPECT_EQ(ids().size(), count);
    EXPECT_NE(stored("paste_plain")["name"], "Impostor");
}

TEST_F(ActionCommands, ChainLinksAreCheckedAgainstTheStoredActions) {
    open();
    create(user_action("B"));
    create(linked(user_action("A"), "B"));
    // The chain stands together, leader first.
    auto order = ids();
    auto a = std::find(order.begin(), order.end(), "A");
    ASSERT_NE(a, order.end());
    ASSERT_NE(a + 1, order.end());
    EXPECT_EQ(*(a + 1), "B");

    // An action can have one leader at most. A already leads to B, so C may not.
    EXPECT_EQ(refused("create_action", json{{"action", linked(user_action("C"), "B")}}),
              "Another action already chains to this target");
    // A leads to B, so a link from B to A would run in a circle; the next case is the shortest
    // circle, an action linked to itself.
    EXPECT_EQ(refused("update_action", json{{"actionId", "B"}, {"action", linked(user_action("B"), "A")}}),
              "Chain would create a cycle");
    EXPECT_EQ(refused("update_action", json{{"actionId", "A"}, {"action", linked(user_action("A"), "A")}}),
              "Chain would create a cycle");
    for (const char* follower : {"default_voice_changer", "stt_paste"})
        EXPECT_EQ(refused("create_action", json{{"action", linked(user_action("D"), follower)}}),
                  "This action can't follow in a chain: Audio to Text, Voice Changer and Audio Isolation need "
                  "audio, not text from a previous action");
    // A longer way back: X → A → B, then B → X closes the ring.
    create(linked(user_action("X"), "A"));
    // The check has to follow the chain to its end: X is not B's direct leader, and the ring shows
    // only through X, A and back to B.
    EXPECT_EQ(refused("update_action", json{{"actionId", "B"}, {"action", linked(user_action("B"), "X")}}),
              "Chain would create a cycle");
    // A refused create adds no action, and the refused updates left B without a link.
    EXPECT_FALSE(stored("C").is_object());
    EXPECT_FALSE(stored("B").contains("chained_action_id"));

    // An action keeps its own link on update; a link to an unknown id is accepted.
    EXPECT_EQ(update(linked(user_action("A", "A renamed"), "B"))["chained_action_id"], "B");
    // The link is stored as given, even though nothing with that id exists.
    EXPECT_EQ(create(linked(user_action("E"), "nowhere"))["chained_action_id"], "nowhere");

    // An audio-input action starts no chain: its link is dropped, not refused.
    json changer = user_action("changer");
    changer["mode"] = "audio_generation";
    changer["audio_gen_config"] = json{{"generation_type", "voice_changer"}};
    // E exists and has no leader, so the link itself would be valid; it is the changer's own type
    // that removes it.
    EXPECT_FALSE(create(linked(changer, "E")).contains("chained_action_id"));
    EXPECT_TRUE(logs.contains("Dropped chain link of 'changer': its type starts no chain"));
}

TEST_F(ActionCommands, TriggersHeldElsewhereAreClearedInTheReply) {
    open();
    const auto rewrite_hotkey = stored("default_rewrite")["direct_hotkey"];
    ASSERT_TRUE(rewrite_hotkey.is_string());

    json taken = user_action("taken", "Taken");
    // Chords are compared in canonical order, ctrl, alt, shift, then the key, so a different
    // spelling does not get past the check.
    taken["direct_hotkey"] = "<shift>+<ctrl>+<alt>+k";  // the built-in's chord in another order
    taken["direct_hotkey_double_tap"] = true;
    taken["mouse_trigger"] = "x2";  // Audio to Text's button
    json reply = create(taken);
    EXPECT_FALSE(reply.contains("direct_hotkey"));
    // The double-tap flag is reset along with the chord it belonged to.
    EXPECT_EQ(reply["direct_hotkey_double_tap"], false);
    EXPECT_FALSE(reply.contains("mouse_trigger"));
    // The reply is the action as stored, cleared triggers included, so the caller learns what was
    // changed from the reply alone.
    EXPECT_EQ(stored("taken"), reply);
    // The earlier holder keeps its chord; the newcomer gives way.
    EXPECT_EQ(stored("default_rewrite")["direct_hotkey"], rewrite_hotkey);
    EXPECT_TRUE(logs.contains("Hotkey '<ctrl>+<alt>+<shift>+k' of 'Taken' is held elsewhere — not bound again"));
    EXPECT_TRUE(logs.contains("Mouse trigger 'x2' of 'Taken' is held elsewhere — not bound again"));

    // The main trigger is the application's own.
    json main_chord = user_action("main-chord");
    // This chord belongs to no action in the catalog, so the check has to cover the application's
    // main trigger as well.
    main_chord["direct_hotkey"] = "<alt>+<shift>+<ctrl>+v";
    EXPECT_FALSE(create(main_chord).contains("direct_hotkey"));

    // An audio-input action is left as it is: no trigger runs it.
    json changer = user_action("changer");
    changer["mode"] = "audio_generation";
    changer["audio_gen_config"] = json{{"generation_type", "audio_isolation"}};
    changer["direct_hotkey"] = "<ctrl>+<alt>+<shift>+k";
    // The same chord was cleared from "taken" above. Here it stays, since it can never fire for
    // this type and so does not compete with the built-in.
    EXPECT_EQ(create(changer)["direct_hotkey"], "<ctrl>+<alt>+<shift>+k");

    // A free chord is stored in canonical form and handed to the hotkey service.
    json free_chord = user_action("free");
    free_chord["direct_hotkey"] = "<shift>+<ctrl>+j";
    EXPECT_EQ(create(free_chord)["direct_hotkey"], "<ctrl>+<shift>+j");
    // Four creates, four updates: losing a trigger does not spare the action its registration
    // pass.
    EXPECT_EQ(hotkey_updates(), 4);
    {
        // The inner scope releases the hotkey state's lock as soon as the binding has been
        // checked.
        auto bound = hotkeys->state()->lock();
        ASSERT_TRUE(bound);
        const auto& bindings = (*bound)->action_bindings;
        auto found = std::find_if(bindings.begin(), bindings.end(),
                                  [](const domain::HotkeyBinding& b) { return b.trigger_id == "free"; });
        ASSERT_NE(found, bindings.end());
        EXPECT_EQ(found->key, "j");
        EXPECT_EQ(found->modifiers, platform::kModCtrl | platform::kModShift);
    }
    EXPECT_EQ(events("refresh"), 4u);
}

TEST_F(ActionCommands, UpdateOfAnUnknownOrMismatchedIdIsRefused) {
    open();
    const std::string before = read_file(dir.path() / "actions.json");
    EXPECT_EQ(refused("update_action", json{{"actionId", "ghost"}, {"action", user_action("ghost")}}),
              "Action not found");
    EXPECT_TRUE(logs.contains("Attempted to update non-existent action ghost"));
    // The stored id and the id inside the action must agree, so an update cannot rename an
    // action's id.
    EXPECT_EQ(refused("update_action", json{{"actionId", "paste_plain"}, {"action", user_action("other")}}),
              "ID mismatch");
    EXPECT_EQ(read_file(dir.path() / "actions.json"), before);
    EXPECT_FALSE(stored("ghost").is_object());
    EXPECT_EQ(events("refresh"), 0u);
    EXPECT_EQ(hotkey_updates(), 0);
}

TEST_F(ActionCommands, AnActionThatComesToNeedAudioLosesItsLeadersAndThePromptBarLink) {
    open();
    create(user_action("B"));
    create(linked(user_action("A"), "B"));
    set_promptbar_link("B");

    json dictation = user_action("B");
    // A requirement for "stt" makes B an action that works on audio, and such an action cannot
    // follow another one.
    dictation["capability_requirements"] = json::array({json{{"capability", "stt"}}});
    update(dictation);
    // Updating B therefore changes A too: the links that lead to B are cleared in the same
    // command.
    EXPECT_FALSE(stored("A").contains("chained_action_id"));
    EXPECT_TRUE(logs.contains("Cleared 1 chain link(s) to 'B': no longer a chain target"));
    EXPECT_TRUE(logs.contains("Cleared the PromptBar chain link to 'B'"));
    // The key is gone from the saved settings, not stored as an empty value.
    EXPECT_FALSE(settings_file().contains("promptbar_chained_action_id"));
    // Kept in a named variable because the loop runs over a part of it; a temporary would be
    // destroyed before the first pass.
    const json file = actions_file();
    for (const auto& a : file["actions"]) EXPECT_FALSE(a.contains("chained_action_id")) << a["id"];
}

TEST_F(ActionCommands, DeleteRemembersBuiltInsOnceAndUnlinksTheDeleted) {
    open();
    create(user_action("B"));
    create(linked(user_action("A"), "B"));
    set_promptbar_link("B");

    EXPECT_EQ(ok("delete_action", json{{"actionId", "B"}}), json({{"status", "deleted"}}));
    EXPECT_FALSE(stored("A").contains("chained_action_id"));
    EXPECT_FALSE(settings_file().contains("promptbar_chained_action_id"));
    EXPECT_EQ(actions_file()["deleted_default_ids"], json::array());  // a user action is not remembered

    ok("delete_action", json{{"actionId", "default_shorten"}});
    // Deleting the same built-in twice succeeds both times and records its id once. Without that
    // record a later load could bring the action back.
    ok("delete_action", json{{"actionId", "default_shorten"}});
    EXPECT_EQ(actions_file()["deleted_default_ids"], json::array({"default_shorten"}));
    EXPECT_FALSE(stored("default_shorten").is_object());

    // With the file gone, its return proves that deleting an unknown id still writes the catalog.
    fs::remove(dir.path() / "actions.json");
    EXPECT_EQ(ok("delete_action", json{{"actionId", "ghost"}}), json({{"status", "deleted"}}));
    EXPECT_TRUE(fs::exists(dir.path() / "actions.json"));  // saved all the same
    // Two creates and four deletes, of B, default_shorten twice and ghost, make six; repeated and
    // unknown deletes count as well.
    EXPECT_EQ(hotkey_updates(), 6);
    EXPECT_EQ(events("refresh"), 6u);
}

TEST_F(ActionCommands, ReorderPutsTheNamedFirstAndKeepsTheOthersInOrder) {
    json seed = json::array();
    // The sequence values follow the starting order, so the later check can tell a moved action
    // from a renumbered one.
    for (auto [id, sequence] : {std::pair{"a", 5}, std::pair{"b", 6}, std::pair{"c", 7}}) {
        json a = user_action(id);
        a["sequence"] = sequence;
        seed.push_back(a);
    }
    open(seed);
    // The order is incomplete: c is not named and stays behind the named ones instead of being
    // dropped.
    EXPECT_EQ(ok("reorder_actions", json{{"order", {"b", "a"}}}), json({{"status", "reordered"}}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(logs.contains("Reorder ID count mismatch: got 2 IDs, have 3 actions"));
    EXPECT_EQ(stored("b")["sequence"], 6);  // only the list order changes

    ok("reorder_actions", json{{"order", {"c", "a", "b"}}});
    // From c, a, b: the unknown x is skipped, b moves to the front once although it is named
    // twice, and c and a follow in their old order.
    ok("reorder_actions", json{{"order", {"x", "b", "b"}}});
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a"}));
    std::vector<std::string> in_file;
    const json file = actions_file();
    for (const auto& a : file["actions"]) in_file.push_back(a["id"]);
    EXPECT_EQ(in_file, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(events("refresh"), 3u);
    // Order plays no part in the bindings, so a reorder refreshes the window without registering
    // hotkeys again.
    EXPECT_EQ(hotkey_updates(), 0);
}

TEST_F(ActionCommands, RestoreBringsTheBuiltInsBackAroundTheUsersOwn) {
    open();
    const auto builtin_count = infrastructure::catalogs::default_action_set(std::nullopt).size();
    const auto correction_name = stored("default_correction")["name"];
    // Deleted in the reverse of their built-in order, so the check on the restored order can tell
    // the two apart.
    ok("delete_action", json{{"actionId", "default_shorten"}});
    ok("delete_action", json{{"actionId", "default_rewrite"}});
    json edited = stored("default_correction");
    edited["name"] = "My correction";
    update(edited);
    json mine = user_action("mine");
    // Deleting default_rewrite freed this chord, so the user's action may take it, and the restore
    // then meets a conflict.
    mine["direct_hotkey"] = "<ctrl>+<shift>+<alt>+k";  // Rewrite & Correct's chord, free for now
    EXPECT_EQ(create(mine)["direct_hotkey"], "<ctrl>+<alt>+<shift>+k");
    const int updates_before = hotkey_updates();
    const auto before_restore = ids();

    // The status counts all the built-ins, not just the two that were missing.
    EXPECT_EQ(ok("restore_default_actions"),
              json({{"status", "restored " + std::to_string(builtin_count) + " actions"}}));
    EXPECT_EQ(stored("default_correction")["name"], correction_name);
    auto order = ids();
    EXPECT_EQ(order.size(), builtin_count + 1);
    // Edited built-ins come back in place, deleted ones at the end in their built-in order.
    EXPECT_EQ(std::find(order.begin(), order.end(), "default_correction") - order.begin(),
              std::find(before_restore.begin(), before_restore.end(), "default_correction") - before_restore.begin());
    // The user's action keeps its place, and the two restored built-ins are added after it.
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"mine", "default_rewrite", "default_shorten"}));
    EXPECT_EQ(stored("mine")["direct_hotkey"], "<ctrl>+<alt>+<shift>+k");
    // The user's action holds the chord by now, so the restored built-in comes back without it.
    EXPECT_FALSE(stored("default_rewrite").contains("direct_hotkey"));
    EXPECT_EQ(actions_file()["deleted_default_ids"], json::array());
    // One registration pass serves the whole restore, however many actions it brings back.
    EXPECT_EQ(hotkey_updates(), updates_before + 1);
}

TEST_F(ActionCommands, FailedSavesAreReportedAndTheCommandsStillAnswer) {
    open();
    // A folder in the catalog file's place makes every save fail.
    fs::remove(dir.path() / "actions.json");
    // The folder holds an entry of its own, so it is not an empty one that could simply be
    // replaced.
    fs::create_directories(dir.path() / "actions.json" / "blocked");

    EXPECT_EQ(create(user_action("kept"))["id"], "kept");
    EXPECT_EQ(stored("kept")["id"], "kept");  // the catalog in memory keeps the change
    // A restore that cannot be saved reports 0, while the create above answers with its action
    // although its save failed too.
    EXPECT_EQ(ok("restore_default_actions"), json({{"status", "restored 0 actions"}}));

    std::vector<json> notices;
    for (const auto& e : windows->emitted())
        if (e.event == "action-error") notices.push_back(e.payload);
    // One notice for each of the two failed saves.
    ASSERT_EQ(notices.size(), 2u);
    json expected = notices[0];
    // Checks the start of the message alone, because the rest depends on the system's own error.
    // It is then erased so the remaining fields can be compared exactly.
    EXPECT_EQ(std::string(expected["message"]).rfind("Actions: write error: ", 0), 0u) << expected.dump();
    expected.erase("message");
    EXPECT_EQ(expected, json({{"action_id", ""}, {"category", "save"}, {"level", "warning"},
                              {"bring_to_front", false}, {"kind", nullptr}}));
    EXPECT_TRUE(logs.contains("Failed to persist catalog: Actions: write error: "));
    EXPECT_EQ(events("refresh"), 1u);  // the create; the restore saved nothing
}

TEST_F(ActionCommands, PoisonedLocksEndTheCommandWithTheirText) {
    open();
    state->connection_catalog->poison();
    // The restore needs the connection catalog as well as the actions, and it passes the lock's
    // error on instead of going ahead without it.
    EXPECT_EQ(refused("restore_default_actions", json::object()),
              std::string("Connection catalog lock poisoned: ") + kPoisoned);
    EXPECT_FALSE(ok("get_actions").empty());  // the action catalog was let go

    state->action_catalog->poison();
    // Reading, deleting, reordering and creating all need the action catalog's lock, so each ends
    // with the same text, even where the arguments name an unknown action.
    for (const auto& [command, args] :
         {std::pair{"get_actions", json::object()}, std::pair{"delete_action", json{{"actionId", "x"}}},
          std::pair{"reorder_actions", json{{"order", json::array()}}},
          std::pair{"create_action", json{{"action", user_action("x")}}}})
        EXPECT_EQ(refused(command, args), std::string("Action catalog lock poisoned: ") + kPoisoned) << command;
}

// The whole program: the commands are in its table and what they store outlives it.
class ActionCommandsProgram : public qvx::testing::ProgramTest {};

TEST_F(ActionCommandsProgram, ACreatedActionIsThereAfterARestart) {
    // start() returns when the program has ended, so the commands are invoked from a callback that
    // runs in between.
    windows->set_while_running([&] {
        auto reply = windows->invoke("main", "create_action", json{{"action", user_action("mine", "Mine")}});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ok) << reply->value.dump();
    });
    ASSERT_EQ(start(), 0);

    // The second run gets a new window system, so the action can reach it only through what the
    // first run saved.
    windows = std::make_shared<FakeWindowSystem>();
    windows->set_while_running([&] {
        auto reply = windows->invoke("main", "get_actions");
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->value.back()["id"], "mine");
        EXPECT_EQ(reply->value.back()["name"], "Mine");
    });
    ASSERT_EQ(start(), 0);
}

}  // namespace
}  // namespace qvx::commands::actions
