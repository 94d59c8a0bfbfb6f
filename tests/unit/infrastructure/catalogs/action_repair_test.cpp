/*
 * Feeds damaged action catalogs to the repair functions and checks what is left in the store,
 * which log lines appear and, for some, whether the file was saved. Each test builds small
 * actions, puts them into a store in a temporary folder and calls one repair step, or the whole
 * import. The repairs work on the store in place, so later steps in a test start from what earlier
 * ones left. Expected log texts rest on the names the helpers give.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/catalogs/action_repair.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using domain::ActionDefinition;

// The name is derived from the id, and the log checks rely on that ("Name a"). The id is copied,
// not moved, because the name still needs it below.
ActionDefinition user_action(std::string id, std::optional<std::string> chain = {}) {
    ActionDefinition a;
    a.id = id;
    a.kind = domain::ActionKind::User;
    a.name = "Name " + id;
    a.chained_action_id = std::move(chain);
    return a;
}

// A user action in audio generation mode whose type is voice changer; the trigger test needs it
// because its hotkey is handled apart from the ordinary duplicates.
ActionDefinition voice_changer(std::string id) {
    auto a = user_action(std::move(id));
    a.mode = domain::ActionMode::AudioGeneration;
    a.audio_gen_config = domain::AudioGenConfig{};
    a.audio_gen_config->generation_type = domain::AudioGenerationType::VoiceChanger;
    return a;
}

// The ids in list order, which is what the ordering tests compare; the sequence numbers are not
// looked at.
std::vector<std::string> ids(const ActionCatalogStore& s) {
    std::vector<std::string> out;
    for (const auto& a : s.actions) out.push_back(a.id);
    return out;
}

// The "-" stands both for an action without a chain and for an id that is not in the store.
std::string chain_of(const ActionCatalogStore& s, const std::string& id) {
    const auto* a = find_action(s, id);
    return a && a->chained_action_id ? *a->chained_action_id : "-";
}

// GoogleTest makes a new fixture for each test, so folder and log start empty. Within one test the
// log keeps growing.
class ActionRepair : public ::testing::Test {
protected:
    // Sets the path but writes nothing: actions.json appears only once a repair saves. Stores made
    // in the same test share this path.
    ActionCatalogStore store_with(std::vector<ActionDefinition> actions) {
        ActionCatalogStore s;
        s.path = dir_ / "actions.json";
        s.actions = std::move(actions);
        return s;
    }
    testing::TempDir dir_;
    testing::LogCapture log_;
};

TEST_F(ActionRepair, ChainCyclesAndDanglingLinksAreCleared) {
    auto two = store_with({user_action("A", "B"), user_action("B", "A")});
    // Both links count. They must be judged before either is cleared, since without the link of A,
    // B -> A would look like a sound chain.
    EXPECT_EQ(sanitize_chains(two), 2u);
    EXPECT_EQ(log_.count("Cycle detected in chain starting at"), 2u);
    EXPECT_EQ(chain_of(two, "A"), "-");
    // A repair that changed something also saves the catalog.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "actions.json"));

    // B and C form the cycle, while A and F only lead into it, D points to itself and E to
    // nothing. All six lose their link, not just the members of the cycle.
    auto lead_in = store_with({user_action("A", "B"), user_action("B", "C"), user_action("C", "B"),
                               user_action("D", "D"), user_action("E", "gone"), user_action("F", "A")});
    sanitize_chains(lead_in);
    for (const char* id : {"A", "B", "C", "D", "E", "F"}) EXPECT_EQ(chain_of(lead_in, id), "-") << id;
    EXPECT_TRUE(log_.contains("Clearing chained_action_id on 'E': target 'gone' not found"));

    auto fine = store_with({user_action("A", "B"), user_action("B")});
    EXPECT_EQ(sanitize_chains(fine), 0u);
    EXPECT_EQ(chain_of(fine, "A"), "B");
}

TEST_F(ActionRepair, RebuildPutsFollowersBehindTheirLeaderAndRenumbers) {
    // C chains to A and B chains to X, so each target has to move behind the action that names it.
    // C comes before B in the list, so its pair goes first.
    auto s = store_with({user_action("A"), user_action("X"), user_action("C", "A"), user_action("B", "X")});
    s.actions[0].sequence = 40;
    ASSERT_TRUE(rebuild_action_list(s));
    EXPECT_EQ(ids(s), (std::vector<std::string>{"C", "A", "B", "X"}));
    // Every number is assigned anew from the position, which also replaces the 40 set above.
    for (std::size_t i = 0; i < s.actions.size(); ++i) EXPECT_EQ(s.actions[i].sequence, static_cast<int>(i));

    auto plain = store_with({user_action("P")});
    plain.actions[0].sequence = 9;
    // The first rebuild saved to this same path, so its file must go before the check below can
    // show that nothing was written.
    std::filesystem::remove(dir_ / "actions.json");
    ASSERT_TRUE(rebuild_action_list(plain));
    // An already ordered list keeps its numbers, even a 9 on the only action.
    EXPECT_EQ(plain.actions[0].sequence, 9);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "actions.json"));  // nothing to do, nothing saved
}

TEST_F(ActionRepair, DuplicateTriggersAndStaleOnes) {
    auto a = user_action("a"), b = user_action("b"), vc = voice_changer("vc"), lone = voice_changer("lone");
    a.direct_hotkey = b.direct_hotkey = vc.direct_hotkey = "<ctrl>+<shift>+<alt>+k";
    a.direct_hotkey_double_tap = true;
    lone.mouse_trigger = "middle";
    auto s = store_with({a, b, vc, lone});
    // The three are a and b as duplicates and vc as stale. Although vc holds the same hotkey, it
    // is not named among the duplicates.
    EXPECT_EQ(sanitize_hotkey_conflicts(s), 3u);
    EXPECT_TRUE(log_.contains("Duplicate hotkey '<ctrl>+<shift>+<alt>+k' on actions [Name a, Name b] — clearing all"));
    EXPECT_TRUE(log_.contains("Stale hotkey '<ctrl>+<shift>+<alt>+k' on 'Name vc'"));
    for (const auto& x : s.actions) EXPECT_FALSE(x.direct_hotkey) << x.id;
    // This pass clears the hotkey but not its double-tap flag; the system trigger pass in the next
    // test clears both.
    EXPECT_TRUE(s.actions[0].direct_hotkey_double_tap);
    // The mouse trigger of a voice changer is kept when no other action uses it.
    EXPECT_EQ(s.actions[3].mouse_trigger, "middle");
}

TEST_F(ActionRepair, SystemTriggersAndCanonicalForms) {
    auto a = user_action("a"), b = user_action("b");
    a.direct_hotkey = "<shift>+<alt>+<ctrl>+v";
    a.direct_hotkey_double_tap = true;
    b.mouse_trigger = "shift+ctrl+middle";
    auto s = store_with({a, b});
    // Only the order of the modifiers changes; the key stays last. For hotkeys the order is ctrl,
    // alt, shift.
    normalize_hotkeys(s);
    EXPECT_EQ(s.actions[0].direct_hotkey, "<ctrl>+<alt>+<shift>+v");
    EXPECT_EQ(s.actions[1].mouse_trigger, "ctrl+shift+middle");
    EXPECT_TRUE(log_.contains("Normalized hotkey for 'Name a': '<shift>+<alt>+<ctrl>+v' -> '<ctrl>+<alt>+<shift>+v'"));
    // The system hotkey is given as ctrl, shift, alt, while the action now holds ctrl, alt, shift.
    // They still match, so the order of modifiers does not matter to the comparison.
    sanitize_system_trigger_conflicts(s, {"<ctrl>+<shift>+<alt>+v"}, {"ctrl+shift+middle"});
    EXPECT_FALSE(s.actions[0].direct_hotkey);
    EXPECT_FALSE(s.actions[0].direct_hotkey_double_tap);
    EXPECT_FALSE(s.actions[1].mouse_trigger);
    EXPECT_TRUE(log_.contains("Sanitized 2 action bindings that conflicted with system triggers"));
}

TEST_F(ActionRepair, BuiltinsAreInsertedBySequenceUnlessDeleted) {
    auto low = user_action("low"), high = user_action("high"), twelve = user_action("twelve");
    low.sequence = 12;
    twelve.sequence = 12;
    high.sequence = 13;
    auto s = store_with({low, high});
    s.deleted_default_ids = {"paste_plain"};
    s.actions.insert(s.actions.begin() + 1, twelve);
    ensure_default_customs(s);
    // Three user actions plus 30 built-ins, less the deleted paste_plain.
    EXPECT_EQ(s.actions.size(), 32u);
    EXPECT_FALSE(find_action(s, "paste_plain"));
    auto order = ids(s);
    // The position in the list; an id that is missing gives the size of the list.
    auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_EQ(at("default_remove_empty_lines"), at("twelve") + 1);  // sequence 12, behind both twelves
    EXPECT_EQ(at("high"), at("default_remove_empty_lines") + 1);
}

TEST_F(ActionRepair, ConnectionReferencesAndPicks) {
    auto a = user_action("a");
    a.stt_connection_id = "llm-only";
    a.llm_connection_id = "llm-only";
    a.vision_connection_id = "gone";
    auto tts = user_action("tts");
    tts.mode = domain::ActionMode::AudioGeneration;
    tts.audio_gen_config = domain::AudioGenConfig{};
    tts.audio_gen_connection_id = "sts-only";
    auto s = store_with({a, tts});
    domain::ConnectionDefinition llm, sts;
    llm.connection_id = "llm-only";
    llm.capabilities = {domain::Capability::Llm};
    sts.connection_id = "sts-only";
    sts.capabilities = {domain::Capability::Sts};
    // Only a connection that is known and lacks the capability is cleared. The id "gone" is in no
    // definition and therefore stays until clear_deleted_connections is told about it.
    clear_refs_lacking_capability(s, {llm, sts});
    EXPECT_FALSE(s.actions[0].stt_connection_id);
    EXPECT_EQ(s.actions[0].llm_connection_id, "llm-only");
    EXPECT_EQ(s.actions[0].vision_connection_id, "gone");
    EXPECT_FALSE(s.actions[1].audio_gen_connection_id);  // text to speech needs tts

    // A slot may be a plain string or an object with the slot as its one key and null as value. A
    // pick for a chat slot needs no action_id.
    auto picks = connection_picks_from_value(nlohmann::ordered_json::parse(
        R"([{"slot":"action_stt","action_id":"a"},{"slot":"action_llm","action_id":"a"},{"slot":"chat_llm"},)"
        R"({"slot":{"action_vision":null},"action_id":"nobody"}])"));
    ASSERT_TRUE(picks) << picks.error();
    // Restoring fills empty slots only: the speech slot was cleared above and takes "new", the
    // language model slot is in use and keeps its value. The pick for "nobody" matches no action
    // and is passed over.
    restore_connection_picks(s, "new", *picks);
    EXPECT_EQ(s.actions[0].stt_connection_id, "new");
    EXPECT_EQ(s.actions[0].llm_connection_id, "llm-only");
    EXPECT_EQ(connection_picks_from_value(nlohmann::ordered_json::parse(R"([{"action_id":"a"}])")).error(),
              "missing field `slot`");
    EXPECT_EQ(connection_picks_from_value(nlohmann::ordered_json::parse(R"([{"slot":"chat"}])")).error(),
              "unknown variant `chat`, expected one of `action_llm`, `action_stt`, `action_vision`, "
              "`action_audio_gen`, `chat_llm`, `chat_stt`, `promptbar_llm`, `promptbar_stt`");

    // Here the id alone decides, whatever the capabilities, so both the unknown reference and the
    // one just restored go.
    clear_deleted_connections(s, {"gone", "new"});
    EXPECT_FALSE(s.actions[0].vision_connection_id);
    EXPECT_FALSE(s.actions[0].stt_connection_id);
}

TEST_F(ActionRepair, ImportRenewsDuplicateIdsAndKeepsEveryAction) {
    ActionCatalog incoming;
    incoming.catalog_version = 5;
    // Holds two faults at once: A and B form a cycle, and the third entry repeats the id A.
    incoming.actions = {user_action("A", "B"), user_action("B", "A"), user_action("A"), user_action("C")};
    incoming.actions[2].name = "Second A";
    auto s = store_with({});
    auto summary = repair_action_catalog(s, incoming);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->chains_cleared, 2u);
    EXPECT_EQ(summary->actions, 34u);  // A, B, the second A, C and the 30 built-ins
    EXPECT_EQ(s.catalog_version, 5);
    EXPECT_TRUE(log_.contains("duplicate action id 'A' ('Second A') given the new id '"));
    // The first holder of the id keeps it, so links to A still mean the same action.
    EXPECT_EQ(std::count_if(s.actions.begin(), s.actions.end(), [](const auto& a) { return a.id == "A"; }), 1);
    EXPECT_EQ(find_action(s, "A")->name, "Name A");
    // The new id cannot be known beforehand, so the action is looked up by name and only the
    // length of its id is checked.
    auto second = std::find_if(s.actions.begin(), s.actions.end(), [](const auto& a) { return a.name == "Second A"; });
    ASSERT_NE(second, s.actions.end());
    EXPECT_EQ(second->id.size(), 36u) << second->id;

    // Reorder with fewer ids: the named ones first, the others in their list order.
    std::vector<std::string> before = ids(s);
    // The repeated A and the unknown id are skipped. The wrong count is logged but does not make
    // the call fail.
    ASSERT_TRUE(reorder_actions_by_ids(s, {"C", "A", "A", "unknown"}));
    EXPECT_TRUE(log_.contains("Reorder ID count mismatch: got 4 IDs, have 34 actions"));
    auto after = ids(s);
    EXPECT_EQ(after[0], "C");
    EXPECT_EQ(after[1], "A");
    // With the two moved ids taken out, the old order must equal the rest of the new one.
    std::erase(before, "C");
    std::erase(before, "A");
    EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()), before);
}

TEST_F(ActionRepair, UpdateAndRemove) {
    auto a = user_action("a");
    a.auto_enable_on_first_llm = true;
    auto s = store_with({a});
    EXPECT_EQ(update_action_in_catalog(s, user_action("missing")).error(), "Action not found");
    EXPECT_TRUE(log_.contains("Attempted to update non-existent action missing"));

    auto toggled = a;
    // A change of enabled drops the auto-enable flags, including the one that arrives in this same
    // update.
    toggled.enabled = true;
    toggled.auto_enable_on_first_stt = true;
    ASSERT_TRUE(update_action_in_catalog(s, toggled));
    EXPECT_FALSE(s.actions[0].auto_enable_on_first_llm);
    EXPECT_FALSE(s.actions[0].auto_enable_on_first_stt);
    // Here enabled stays as it is, so a flag set by the update survives.
    auto same = s.actions[0];
    same.auto_enable_on_first_tts = true;
    ASSERT_TRUE(update_action_in_catalog(s, same));
    EXPECT_TRUE(s.actions[0].auto_enable_on_first_tts);

    s.actions.push_back(default_action_set(std::nullopt)[1]);  // paste_plain
    s.actions.push_back(user_action("b", "paste_plain"));
    ASSERT_TRUE(remove_action(s, "paste_plain"));
    // Removing an action that is already gone succeeds and does not list its id a second time.
    ASSERT_TRUE(remove_action(s, "paste_plain"));
    EXPECT_EQ(s.deleted_default_ids, (std::vector<std::string>{"paste_plain"}));
    // The link from b pointed to the removed action and is cleared along with it.
    EXPECT_EQ(chain_of(s, "b"), "-");
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
