// export_data_bundle and import_data_bundle on the program's own stores in a temp
// data folder, the open dialog answered by the fake.
#include <map>
#include <regex>

#include "commands/maintenance_harness.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/maintenance/data_bundle.hpp"
#include "infrastructure/catalogs/user_prompt_catalog.hpp"

namespace qvx::commands::maintenance {
namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

// Builds an enabled action without any connection id; tests that need one set it on the result.
// The name repeats the id, so two actions stay tellable apart by name even after one of them is
// given another id.
json user_action(const std::string& id) {
    return json{{"id", id}, {"kind", "user"}, {"mode", "ai_transform"}, {"name", id}, {"description", ""},
                {"enabled", true}};
}

// The label repeats the id, so tests can compare prompts by id and text alone.
json prompt(const std::string& id, const std::string& text) {
    return json{{"id", id}, {"label", id}, {"prompt_text", text}, {"is_default", false}};
}

// Fixture for the export and import tests: it plants a bundle file for the open dialog to return
// and reads back the catalogs the program holds in memory. Tests call open() first, because the
// helpers reach into the state it sets up.
class DataBundle : public qvx::testing::MaintenanceHarness {
protected:
    // Writes the bundle where the open dialog will point.
    std::string bundle_file(const json& bundle) {
        // The file name is fixed, so a second call in the same test replaces the first bundle. The
        // dialog is given its answer again each time, since each import asks for a file anew.
        auto path = home / "bundle.json";
        write_file(path, bundle.dump(2));
        dialogs->answer_path(path.string());
        return path.string();
    }
    // Lists the ids in catalog order, so comparing two results checks the order of the actions as
    // well as which ones exist. It reads the program's memory; what reached the disk is checked
    // separately through actions.json.
    std::vector<std::string> action_ids() {
        std::vector<std::string> ids;
        for (const auto& a : (*state->action_catalog->lock())->actions) ids.push_back(a.id);
        return ids;
    }
    // Returns a copy, so callers can walk the prompts after the lock has been released.
    std::vector<domain::UserPromptDefinition> prompts() { return (*state->user_prompts->lock())->catalog.prompts; }
    // The folder appears once an import gets as far as backing up a store, so its absence shows
    // that a refused import stopped before that step.
    bool backups_exist() { return fs::exists(data_dir() / "backups"); }
};

TEST_F(DataBundle, ExportBlanksSecretsDropsRoutingKeysSortsGenericSectionsAndStampsUtc) {
    open();
    {
        // The braces end this lock before the command runs. The export has to read the same
        // connection catalog, so a guard still held here would stand in its way.
        auto catalog = state->connection_catalog->lock();
        domain::ConnectionDefinition connection;
        connection.connection_id = "conn-1";
        connection.provider_id = "openai";
        connection.display_name = "Mine";
        // One secret and one plain field, so the export has to tell them apart by the flag and
        // cannot pass by blanking both or neither.
        connection.custom_fields.push_back({"X-Token", "s3cret", domain::FieldTransport::Header, true});
        connection.custom_fields.push_back({"X-Team", "blue", domain::FieldTransport::Query, false});
        // The same pairing for the variables of a custom API: the default of the one with source
        // "vault" must vanish, the one with source "config" must survive.
        connection.custom_api_config = nlohmann::json::parse(
            R"({"version":1,"variables":[{"name":"token","source":"vault","default_value":"vault-secret"},
                {"name":"model","source":"config","default_value":"m1"}],"steps":[],"result_from":"x"})");
        (*catalog)->connections.push_back(connection);
    }
    // The search runs over the whole exported text rather than over single fields, so a secret
    // copied into an unexpected section would fail the test too.
    const std::string text = ok("export_data_bundle").get<std::string>();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("vault-secret"), std::string::npos);
    EXPECT_NE(text.back(), '\n');

    // The ordered type keeps members as they stand in the text. The plain json type sorts its
    // keys, so the order checks below would then say nothing about the export.
    const auto bundle = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : bundle.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"export_version", "exported_at", "app_version", "actions", "user_prompts",
                                              "connections", "quick_prompts", "settings"}));
    EXPECT_EQ(bundle["export_version"], 1);
    EXPECT_EQ(bundle["app_version"], "1.0.5");
    // The time comes from the running program, so only its shape is checked: no fraction, or one
    // of exactly 3, 6 or 9 digits, then the offset +00:00 rather than Z. Exact values are covered
    // by the DataBundleTime test.
    EXPECT_TRUE(std::regex_match(bundle["exported_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << bundle["exported_at"];
    // In byte order "actions" would come before "catalog_version", so this shows that the actions
    // section keeps its own member order, unlike the generic sections checked further down.
    EXPECT_EQ(bundle["actions"].begin().key(), "catalog_version");
    EXPECT_EQ(bundle["user_prompts"]["catalog_version"], 1);

    // A secret field keeps its entry, name and transport; just the value goes. The comparison of
    // ordered objects is sensitive to member order as well.
    const auto& fields = bundle["connections"][0]["custom_fields"];
    EXPECT_EQ(fields[0], (nlohmann::ordered_json{{"is_secret", true}, {"name", "X-Token"}, {"transport", "header"},
                                                 {"value", ""}}));
    EXPECT_EQ(fields[1]["value"], "blue");
    // The variables keep their places in the list, so index 0 is still the vault one and index 1
    // the config one.
    const auto& variables = bundle["connections"][0]["custom_api_config"]["variables"];
    EXPECT_EQ(variables[0]["default_value"], "");
    EXPECT_EQ(variables[1]["default_value"], "m1");

    // These keys must not travel inside the settings section; the connections have a section of
    // their own at the top level of the bundle.
    for (const char* key : {"connections", "curated_stt_languages", "routing_defaults"})
        EXPECT_FALSE(bundle["settings"].contains(key)) << key;
    // Generic sections keep their keys in byte order, at every level.
    auto sorted = [](const nlohmann::ordered_json& object) {
        // Collects the keys as they stand in the text and tests them with the byte-wise comparison
        // of std::string. It looks at one level, so nested objects need their own call.
        std::vector<std::string> k;
        for (const auto& [key, value] : object.items()) k.push_back(key);
        return std::is_sorted(k.begin(), k.end());
    };
    EXPECT_TRUE(sorted(bundle["settings"]));
    EXPECT_TRUE(sorted(bundle["connections"][0]));
    // This has to stop the test when it fails: the bundle is const, and indexing a const empty
    // array below would be undefined behaviour.
    ASSERT_FALSE(bundle["quick_prompts"].empty());
    EXPECT_TRUE(sorted(bundle["quick_prompts"][0]));
    // Pins the number of members, so a field that is added to or dropped from an exported quick
    // prompt shows up here.
    EXPECT_EQ(bundle["quick_prompts"][0].size(), 9u);
}

TEST_F(DataBundle, AConnectionThatCannotBeWrittenFailsTheExport) {
    open();
    {
        auto catalog = state->connection_catalog->lock();
        domain::ConnectionDefinition connection;
        connection.connection_id = "bad";
        connection.provider_id = "openai";
        // The bytes 0xff and 0xfe never occur in valid UTF-8, so the name can sit in memory but
        // cannot be written as JSON text by the library's default, strict dump.
        connection.display_name = "\xff\xfe";
        (*catalog)->connections.push_back(connection);
    }
    // Only the prefix is compared, since what follows is the detail of the failure. The second
    // call runs just when the check fails, to print the whole message.
    EXPECT_TRUE(refused("export_data_bundle").starts_with("Serialization failed: ")) << refused("export_data_bundle");
}

TEST_F(DataBundle, ExportThenImportRestoresTheActionsFromAByteCopyBackup) {
    open();
    const auto before = action_ids();
    // With two or more actions, the catalog still holds something after the deletion below, and
    // the comparison of order at the end has a meaning.
    ASSERT_GE(before.size(), 2u);
    const std::string text = ok("export_data_bundle").get<std::string>();
    auto path = home / "exported.json";
    // The exported text is written as it came, without parsing it again, so the import reads
    // exactly what the export produced.
    write_file(path, text);

    ok("delete_action", json{{"actionId", before.back()}});
    ASSERT_EQ(action_ids().size(), before.size() - 1);
    // Taken after the deletion and before the import, this is the state the backup has to
    // preserve, not the one that was exported.
    const std::string actions_on_disk = read_file(data_dir() / "actions.json");

    dialogs->answer_path(path.string());
    // Counted just before the import, so refresh events from earlier commands do not enter the
    // comparison.
    const std::size_t refreshes = events("refresh");
    const auto summary = ok("import_data_bundle");
    EXPECT_EQ(events("refresh"), refreshes + 1);
    // The deleted action is back, and at its old place in the list. It was the last one, so a
    // restored list in another order would fail here.
    EXPECT_EQ(action_ids(), before);
    EXPECT_EQ(summary["actions_imported"], before.size());
    EXPECT_EQ(summary["connection_ids_cleared"], 0);
    ASSERT_EQ(dialogs->open_requests().size(), 1u);
    EXPECT_EQ(dialogs->open_requests()[0].filters[0].name, "JSON");

    const fs::path backup = summary["backup_path"].get<std::string>();
    EXPECT_EQ(backup.parent_path(), data_dir() / "backups");
    // The name is built from eight digits, a dash and six digits, as in
    // actions-20260102-030405.json.
    EXPECT_TRUE(std::regex_match(backup.filename().string(), std::regex(R"(actions-\d{8}-\d{6}\.json)")));
    // Equal bytes mean the old file was copied as it stood; parsing and writing it again could
    // change its spacing or key order.
    EXPECT_EQ(read_file(backup), actions_on_disk);
}

// Runs one faulty bundle after another through the import and checks the message, the missing
// backup and the untouched catalog. The later steps cover files that cannot be read and a
// cancelled dialog.
TEST_F(DataBundle, RefusedBundlesChangeNothing) {
    open();
    json hundred_one = json::array();
    // The ids a0 to a100 are all different, so the refusal comes from the number of actions and
    // not from a repeated id.
    for (int i = 0; i < 101; ++i) hundred_one.push_back(user_action("a" + std::to_string(i)));
    // A section with something to import. In the two version cases it leaves the version number as
    // the one thing at fault.
    const json prompts_only{{"user_prompts", {{"catalog_version", 1}, {"prompts", {prompt("p", "x")}}}}};
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The duplicate member case has to be raw text, because a json object holds a key once and
    // could not express it. The "not JSON" case is a text cut off in the middle of an object.
    const std::vector<Case> cases{
        {"101 actions", json{{"actions", {{"catalog_version", 2}, {"actions", hundred_one}}}}.dump(),
         "Maximum number of actions reached"},
        {"version 0", json{{"export_version", 0}, {"user_prompts", prompts_only["user_prompts"]}}.dump(),
         "Invalid backup file format"},
        {"negative version", json{{"export_version", -3}, {"user_prompts", prompts_only["user_prompts"]}}.dump(),
         "Invalid backup file format"},
        {"not JSON", "{\"actions\": ", "Invalid backup file format"},
        {"duplicate member", R"({"export_version":1,"export_version":1,"user_prompts":null})",
         "Invalid backup file format"},
        {"nothing to import", R"({"export_version":1,"user_prompts":{"catalog_version":1,"prompts":[]}})",
         "Invalid backup file format"},
        {"empty action list", R"({"actions":{"catalog_version":1,"actions":[]}})", "Invalid backup file format"},
        {"text given as null", R"({"app_version":null,"user_prompts":{"prompts":[{"id":"p","label":"l","prompt_text":"t"}]}})",
         "Invalid backup file format"},
    };
    const auto before = action_ids();
    for (const auto& c : cases) {
        auto path = home / "bundle.json";
        write_file(path, c.text);
        dialogs->answer_path(path.string());
        // The case name is attached to the message, because the loop would otherwise not tell
        // which bundle failed.
        EXPECT_EQ(refused("import_data_bundle"), c.error) << c.name;
        EXPECT_FALSE(backups_exist()) << c.name;
    }
    // Checked once after the loop: a change made by any of the refused bundles would still be
    // visible here.
    EXPECT_EQ(action_ids(), before);
    EXPECT_EQ(events("refresh"), 0u);

    dialogs->answer_path((home / "missing.json").string());
    EXPECT_TRUE(refused("import_data_bundle").starts_with("Failed to read file: ")) << refused("import_data_bundle");
    // A file larger than any bundle is refused before it is read.
    write_file(home / "huge.json", std::string(infrastructure::maintenance::kMaxDataBundleBytes + 1, ' '));
    // The file holds 16777217 spaces, one byte over the limit of 16777216. Parsed, it would be
    // reported as an invalid format, so the size message shows that the size check came first.
    dialogs->answer_path((home / "huge.json").string());
    EXPECT_EQ(refused("import_data_bundle"), "Failed to read file: file too large (16777217 bytes, max 16777216 bytes)");

    // Closing the dialog is not an error: the command succeeds with a summary of zeros. Comparing
    // the dumped text also fixes the order of the summary's members.
    dialogs->answer_cancel();
    EXPECT_EQ(ok("import_data_bundle").dump(),
              R"({"actions_imported":0,"user_prompts_imported":0,"backup_path":"","connection_ids_cleared":0,"chains_cleared":0})");
    EXPECT_EQ(events("refresh"), 0u);
}

// Where no file dialog can open, the import and the save of the exported text say so in the user's words.
TEST_F(DataBundle, WithoutAFileDialogImportAndSaveSayWhyInTheTableText) {
    open();
    // Set after open(), so the state is built as usual and just the dialog is absent when the
    // commands look for it.
    app->platform.file_dialogs = nullptr;
    const std::string why = "No file dialog is available on this system.";
    EXPECT_EQ(refused("import_data_bundle"), why);
    EXPECT_EQ(refused("save_text_to_file", json{{"content", "{}"}, {"defaultName", "backup.json"}}), why);
    EXPECT_FALSE(backups_exist());
}

TEST_F(DataBundle, MissingConnectionsAreClearedAndCountedAndPromptsMergeById) {
    open();
    // Two prompts already in the store: "same" shares its id with an imported one, "keep" does
    // not.
    ASSERT_TRUE(infrastructure::catalogs::replace_user_prompts(**state->user_prompts->lock(),
                                                     {{"keep", "Keep", "local", false}, {"same", "Old", "old", false}}));
    // No connection was added to the catalog, so these ids point nowhere. The orphan carries two
    // of them and the next action one, which gives the count of 3 below: ids are counted, not
    // actions.
    json orphan = user_action("orphan");
    orphan["llm_connection_id"] = "gone";
    orphan["stt_connection_id"] = "gone-too";
    json one_missing = user_action("one");
    one_missing["vision_connection_id"] = "nowhere";
    bundle_file(json{{"actions", {{"catalog_version", 2}, {"actions", {orphan, one_missing}}}},
                     {"user_prompts", {{"catalog_version", 7}, {"prompts", {prompt("same", "new"), prompt("added", "a")}}}}});
    const auto summary = ok("import_data_bundle");
    EXPECT_EQ(summary["connection_ids_cleared"], 3);
    // The replaced prompt and the added one both count as imported.
    EXPECT_EQ(summary["user_prompts_imported"], 2);
    EXPECT_TRUE(summary["backup_path"].get<std::string>().ends_with(".json"));
    {
        auto catalog = state->action_catalog->lock();
        // The pointer leads into the catalog, so the lock is held in this scope for as long as it
        // is used.
        const auto* stored = infrastructure::catalogs::find_action(**catalog, "orphan");
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->llm_connection_id);
        EXPECT_FALSE(stored->stt_connection_id);
    }
    std::vector<std::string> order;
    for (const auto& p : prompts()) order.push_back(p.id + "=" + p.prompt_text);
    // The merge keeps the local prompt, replaces "same" at its old position and puts the new one
    // at the end.
    EXPECT_EQ(order, (std::vector<std::string>{"keep=local", "same=new", "added=a"}));
    EXPECT_TRUE(fs::exists(data_dir() / "backups"));
}

TEST_F(DataBundle, AnImportedActionWhoseIdIsTakenGetsANewIdAndIsSaved) {
    open();
    json second = user_action("twin");
    // The names differ while the ids clash, so each action can be found again by name after one id
    // has changed.
    second["name"] = "Second twin";
    bundle_file(json{{"actions", {{"catalog_version", 2}, {"actions", {user_action("twin"), second}}}}});
    ok("import_data_bundle");
    std::map<std::string, std::string> stored;
    const json file = json::parse(read_file(data_dir() / "actions.json"));
    // Maps name to id as saved in the file, which proves that the new id reached the disk.
    for (const auto& a : file["actions"]) stored[a["name"].get<std::string>()] = a["id"].get<std::string>();
    // Both names must be present before the lookups below, because operator[] on a map would
    // insert an empty id for a missing one.
    ASSERT_TRUE(stored.count("twin") && stored.count("Second twin"));
    EXPECT_EQ(stored["twin"], "twin");
    EXPECT_NE(stored["Second twin"], "twin");
    EXPECT_EQ(action_ids(), [&] {
        std::vector<std::string> ids;
        for (const auto& a : file["actions"]) ids.push_back(a["id"]);
        return ids;
    }()) << "the program holds what the file holds";
}

TEST_F(DataBundle, PromptsAloneBackUpTheirStoreAndAFailedActionSaveKeepsTheOldCatalog) {
    open();
    ASSERT_TRUE(infrastructure::catalogs::replace_user_prompts(**state->user_prompts->lock(), {{"p1", "P", "t", false}}));
    bundle_file(json{{"user_prompts", {{"prompts", {prompt("p2", "b")}}}}});
    auto summary = ok("import_data_bundle");
    EXPECT_EQ(summary["actions_imported"], 0);
    // Without any actions in the bundle it is the prompt store that gets backed up, which shows in
    // the start of the file name.
    EXPECT_TRUE(fs::path(summary["backup_path"].get<std::string>()).filename().string().starts_with("user_prompts-"));

    // A folder where the save's temporary file goes: the save of the actions fails.
    const auto before = action_ids();
    fs::create_directory(data_dir() / "actions.tmp");
    bundle_file(json{{"actions", {{"catalog_version", 2}, {"actions", {user_action("only")}}}}});
    // The command as a whole still succeeds when the save fails. The failure shows in the count of
    // 0, in the unchanged catalog and in a warning event.
    summary = ok("import_data_bundle");
    EXPECT_EQ(summary["actions_imported"], 0);
    EXPECT_EQ(summary["chains_cleared"], 0);
    EXPECT_EQ(action_ids(), before);
    bool notice = false;
    // Other events may have been emitted as well, so the list is searched for one that matches in
    // name, category and level.
    for (const auto& e : windows->emitted())
        if (e.event == "action-error" && e.payload["category"] == "save" && e.payload["level"] == "warning") notice = true;
    EXPECT_TRUE(notice);
}

TEST(DataBundleTime, ExportTimeUsesTheUtcOffsetAndTheShortestFraction) {
    using namespace std::chrono;
    // A whole second, so the first check expects no fraction at all.
    const domain::Instant base = sys_days{year{2026} / 12 / 14} + hours{14} + minutes{21} + seconds{5};
    EXPECT_EQ(infrastructure::maintenance::format_export_time(base), "2026-12-14T14:21:05+00:00");
    EXPECT_EQ(infrastructure::maintenance::format_export_time(base + milliseconds{120}), "2026-12-14T14:21:05.120+00:00");
    // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives .120, 5 µs
    // gives .000005, and 123456700 ns is not a whole number of microseconds, so it takes all nine.
    EXPECT_EQ(infrastructure::maintenance::format_export_time(base + nanoseconds{123456700}),
              "2026-12-14T14:21:05.123456700+00:00");
    EXPECT_EQ(infrastructure::maintenance::format_export_time(base + microseconds{5}), "2026-12-14T14:21:05.000005+00:00");
}

}  // namespace
}  // namespace qvx::commands::maintenance
