/*
 * Runs the action catalog's load, save, add, remove and restore functions against a real
 * actions.json in a temporary folder. Tests put a file in place or let the first load create one,
 * then compare the returned store, the JSON on disk and the captured log lines. Because the store
 * is a plain value passed from call to call, several tests load again to show that a change
 * reached the disk and not just memory.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/action_repair.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using testing::read_file;
using testing::write_file;

// GoogleTest builds a new fixture object for each test, so the folder starts empty and the log
// holds lines of that test alone.
class ActionCatalogFile : public ::testing::Test {
protected:
    std::filesystem::path path() const { return dir_ / "actions.json"; }
    // Reads the disk afresh on each call, so it shows the last save and not the store in memory.
    // Parsing throws on invalid JSON, so use it only once a valid file has been written.
    nlohmann::json saved() const { return nlohmann::json::parse(read_file(path())); }
    testing::TempDir dir_;
    testing::LogCapture log_;
};

TEST_F(ActionCatalogFile, FirstStartSeedsTheBuiltinsAndTheSecondNormalizesTheirHotkeys) {
    auto first = load_action_catalog(path(), "/home/u/Desktop");
    EXPECT_TRUE(log_.contains("No action catalog found, initializing defaults."));
    auto file = saved();
    EXPECT_EQ(file["catalog_version"], 2);
    ASSERT_EQ(file["actions"].size(), 30u);
    EXPECT_EQ(file["actions"][0]["id"], "paste_plain");
    EXPECT_EQ(file["actions"][29]["id"], "default_audio_isolation");
    EXPECT_EQ(file["deleted_default_ids"], nlohmann::json::array());
    // The seed is written with the modifiers in the order ctrl, shift, alt. The next load rewrites
    // it as ctrl, alt, shift, which is why this same entry is checked again below.
    EXPECT_EQ(file["actions"][3]["direct_hotkey"], "<ctrl>+<shift>+<alt>+k");
    EXPECT_FALSE(first.catalog_was_corrupt);

    auto second = load_action_catalog(path(), "/home/u/Desktop");
    EXPECT_TRUE(log_.contains(
        "Normalized hotkey for 'Rewrite & Correct': '<ctrl>+<shift>+<alt>+k' -> '<ctrl>+<alt>+<shift>+k'"));
    EXPECT_TRUE(log_.contains("Normalized hotkey for 'Audio to Text'"));
    EXPECT_EQ(saved()["actions"][3]["direct_hotkey"], "<ctrl>+<alt>+<shift>+k");
    EXPECT_EQ(second.actions.size(), 30u);
}

// A valid file without a version counts as version 1, unlike a fresh seed, which gets 2. The
// built-ins are still added one by one, hence 30 log lines.
TEST_F(ActionCatalogFile, EmptyObjectKeepsItsVersionAndReceivesTheBuiltins) {
    write_file(path(), "{}");
    auto store = load_action_catalog(path(), std::nullopt);
    EXPECT_EQ(store.catalog_version, 1);
    EXPECT_EQ(store.actions.size(), 30u);
    EXPECT_EQ(saved()["catalog_version"], 1);
    EXPECT_EQ(log_.count("Adding default custom action:"), 30u);
}

TEST_F(ActionCatalogFile, DamagedFilesAreCopiedAsideAndReplaced) {
    // Well-formed JSON that fails on a field: "enabled" holds a string. This takes the parse path,
    // and the backup must hold the very same bytes.
    const std::string bad =
        R"({"actions":[{"kind":"custom","mode":"ai_transform","name":"N","description":"D","enabled":"yes"}]})";
    write_file(path(), bad);
    auto store = load_action_catalog(path(), std::nullopt);
    EXPECT_TRUE(store.catalog_was_corrupt);
    EXPECT_EQ(read_file(dir_ / "actions.json.bak"), bad);
    EXPECT_EQ(store.actions.size(), 30u);
    EXPECT_EQ(store.catalog_version, 2);
    EXPECT_TRUE(log_.contains("Actions: failed to parse"));
    EXPECT_TRUE(log_.contains("Action catalog parse failed. Starting with empty catalog + defaults only."));

    // The byte 0xFF cannot occur in UTF-8, so this file fails at the reading step and logs "failed
    // to read" instead of "failed to parse".
    write_file(path(), std::string("{\"actions\":[], \"x\":\"\xff\"}"));
    auto not_utf8 = load_action_catalog(path(), std::nullopt);
    EXPECT_TRUE(not_utf8.catalog_was_corrupt);
    EXPECT_TRUE(log_.contains("Actions: failed to read"));
}

TEST_F(ActionCatalogFile, ADamagedFileThatCannotBeCopiedIsNeverOverwritten) {
    const std::string bad = "{ not json";
    write_file(path(), bad);
    std::filesystem::create_directory(dir_ / "actions.json.bak");  // the copy cannot replace a folder
    // A file inside keeps the folder from being removed or replaced as an empty one could be.
    write_file(dir_ / "actions.json.bak" / "keep", "x");
    auto store = load_action_catalog(path(), std::nullopt);
    EXPECT_TRUE(store.catalog_was_corrupt);
    EXPECT_TRUE(store.actions.empty());
    EXPECT_TRUE(log_.contains("Actions: corrupt file preserved (backup failed). Manual recovery required."));

    auto a = store.actions;
    // The add reports failure because the damaged file still has no backup, and the file keeps its
    // bytes. The action nevertheless stays in the store in memory, so the save below writes one
    // action.
    EXPECT_FALSE(add_action(store, domain::ActionDefinition{}));
    EXPECT_EQ(read_file(path()), bad);

    std::filesystem::remove_all(dir_ / "actions.json.bak");  // now the copy can be made
    ASSERT_TRUE(save_action_catalog(store));
    EXPECT_EQ(read_file(dir_ / "actions.json.bak"), bad);
    EXPECT_EQ(saved()["actions"].size(), 1u);
}

TEST_F(ActionCatalogFile, DeletedBuiltinStaysDeletedUntilRestored) {
    auto store = load_action_catalog(path(), std::nullopt);
    // Removal saves at once and records the id. Without that record the next load would add the
    // built-in again, as it does for an empty object.
    ASSERT_TRUE(remove_action(store, "default_shorten"));
    EXPECT_EQ(saved()["deleted_default_ids"], nlohmann::json::array({"default_shorten"}));

    store = load_action_catalog(path(), std::nullopt);
    EXPECT_EQ(store.actions.size(), 29u);
    EXPECT_FALSE(find_action(store, "default_shorten"));

    // A user action took the built-in hotkey (in another written form).
    domain::ActionDefinition mine;
    mine.id = "mine";
    mine.kind = domain::ActionKind::User;
    mine.name = "Mine";
    // Same keys as the hotkey of default_rewrite, with the modifiers in another order, so the
    // clash is found only if both forms are normalized before they are compared.
    mine.direct_hotkey = "<shift>+<alt>+<ctrl>+k";
    ASSERT_TRUE(add_action(store, mine));
    auto result = restore_built_in_actions(store, {"<ctrl>+<shift>+<alt>+v"}, {});
    // The count covers all 30 built-ins, not just the one that was missing. The store ends with 31
    // because "mine" survives: 29 + 1 + 1.
    EXPECT_EQ(result.restored, 30u);
    EXPECT_FALSE(result.save_error);
    EXPECT_EQ(store.actions.size(), 31u);
    EXPECT_TRUE(store.deleted_default_ids.empty());
    // A missing built-in is appended after the user's action and does not return to its old
    // position.
    EXPECT_EQ(store.actions.back().id, "default_shorten");
    const auto* rewrite = find_action(store, "default_rewrite");
    ASSERT_TRUE(rewrite);
    EXPECT_FALSE(rewrite->direct_hotkey);
    EXPECT_FALSE(rewrite->direct_hotkey_double_tap);
    EXPECT_TRUE(log_.contains("Restore defaults: hotkey of 'Rewrite & Correct' is taken by another trigger"));
    // Its hotkey clashes neither with the one passed in nor with that of "mine", so it is kept in
    // the seeded order.
    EXPECT_EQ(find_action(store, "stt_paste")->direct_hotkey, "<ctrl>+<shift>+<alt>+m");
}

TEST_F(ActionCatalogFile, RestoreClearsChainsIntoActionsThatCannotBeTargets) {
    auto store = load_action_catalog(path(), std::nullopt);
    domain::ActionDefinition leader;
    leader.id = "leader";
    leader.kind = domain::ActionKind::User;
    leader.chained_action_id = "stt_paste";
    // Adding accepts the link to stt_paste without complaint; it is the restore that clears it.
    ASSERT_TRUE(add_action(store, leader));
    restore_built_in_actions(store, {}, {});
    EXPECT_FALSE(find_action(store, "leader")->chained_action_id);
    EXPECT_TRUE(log_.contains("Restore defaults: cleared 1 chain link(s) to actions that are no chain target"));
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
