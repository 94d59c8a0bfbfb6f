/*
 * Sends connection commands by name with JSON arguments and checks what they answer and what they
 * leave behind. A test first creates records, since later commands address them by id, and then
 * reads the effects back from the catalog, the credential store, the settings or the files on
 * disk. Refusals are compared by their exact text through one helper. Each test has its own
 * harness, so records, secrets and statistics don't carry over between tests.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/custom_api/config.hpp"
#include "integration/application/connections/connection_harness.hpp"
#include "support/log_capture.hpp"

namespace qvx::testing {
namespace {

using json = nlohmann::ordered_json;
// Secrets are looked up under this service, with the connection id and a suffix as the account:
// "c1::api_key" for the key and "c1::custom_fields" for the secret field values.
const std::string kService(infrastructure::secrets::kSecretService);

// Gives the smallest record the tests need. Optional members such as the endpoint or custom fields
// are added to the returned object by the test that wants them.
json record(const std::string& id, const std::string& name, json caps = json::array({"llm"}),
            const std::string& provider = "openai") {
    return json{{"connection_id", id}, {"display_name", name}, {"provider_id", provider}, {"capabilities", caps},
                {"model_id", "gpt-4o"}};
}

// A command that succeeds against expectation yields "(succeeded)", so the comparison fails with a
// readable text and a success is never asked for its error. An error that is not a JSON string
// would make the get throw.
std::string error_text(const commands::CommandResult& r) { return r ? "(succeeded)" : r.error().get<std::string>(); }

TEST(ConnectionCommands, CreateRefusesBrokenRecordsAndTheFiftyFirst) {
    ConnectionHarness h;
    // One character over the limit of 200.
    json long_name = record("n", std::string(201, 'x'));
    EXPECT_EQ(error_text(h.call("create_connection", json{{"connection", long_name}})),
              "display_name exceeds maximum length (200 characters)");
    json reserved = record("r", "R");
    reserved["custom_fields"] = json::array({json{{"name", "Content-Type"}, {"value", "x"}, {"transport", "query"}}});
    EXPECT_EQ(error_text(h.call("create_connection", json{{"connection", reserved}})),
              "Custom field name 'Content-Type' is a reserved HTTP header and cannot be used.");
    json private_http = record("p", "P");
    // An address on a private network is still not localhost, so plain HTTP is refused for it too.
    private_http["endpoint_url"] = "http://192.168.1.50:8080/v1";
    EXPECT_EQ(error_text(h.call("create_connection", json{{"connection", private_http}})),
              "HTTP endpoints are only allowed for localhost. Use HTTPS for remote servers.");
    // None of the three refused records was partly stored. This also means that the loop below
    // starts from an empty catalog and reaches exactly 50.
    EXPECT_TRUE(h.catalog().connections.empty());

    for (int i = 0; i < 50; ++i) h.create(record("c" + std::to_string(i), "C"));
    EXPECT_EQ(h.catalog().connections.size(), 50u);
    // Refused before the endpoint or the id is looked at.
    json late = record("c0", "Late");
    late["endpoint_url"] = "ftp://nowhere";
    EXPECT_EQ(error_text(h.call("create_connection", json{{"connection", late}})),
              "Maximum number of connections reached");
}

// A step program the engine cannot run is refused when it is saved, on create and on
// update, with the engine's own reading error; a sound one saves.
TEST(ConnectionCommands, ABrokenCustomApiProgramIsRefusedAtSave) {
    ConnectionHarness h;
    json custom = record("api", "My API", json::array({"llm"}), "custom_api");
    // The engine's own default program serves as the sound one, so the test doesn't have to spell
    // out a full configuration.
    custom["custom_api_config"] = infrastructure::custom_api::custom_api_config_to_json(
        infrastructure::custom_api::default_custom_api_config());
    h.create(custom);

    // Both broken variants are copies of this one with a single change, so the change is the sole
    // cause of each refusal.
    const json sound = custom["custom_api_config"];
    struct Case {
        const char* what;
        json config;
    };
    std::vector<Case> cases;
    json unknown_on_error = sound;
    unknown_on_error["steps"][0]["on_error"] = "explode";
    cases.push_back({"unknown variant", unknown_on_error});
    json no_steps_field = sound;
    no_steps_field.erase("steps");
    cases.push_back({"missing field", no_steps_field});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json broken = custom;
        broken["custom_api_config"] = c.config;
        // The expected text is taken from the parser and not written out, so the test checks that
        // the command passes the reading error on unchanged behind its own prefix, whatever its
        // wording.
        auto expected = infrastructure::custom_api::custom_api_config_from_value(nlohmann::json(c.config));
        ASSERT_FALSE(expected);
        const std::string text = "Failed to parse Custom API config: " + expected.error();
        // A free id is used for the create, so that a clash with the stored "api" can't be the
        // reason for the refusal. The update below goes back to the id it addresses.
        broken["connection_id"] = "api2";
        EXPECT_EQ(error_text(h.call("create_connection", json{{"connection", broken}})), text);
        broken["connection_id"] = "api";
        EXPECT_EQ(error_text(h.call("update_connection", json{{"connectionId", "api"}, {"connection", broken}})), text);
    }
    ASSERT_EQ(h.catalog().connections.size(), 1u);
    // Neither refused command touched the stored program. Both sides become plain nlohmann::json,
    // which sorts its keys; ordered_json would also compare the order of the members.
    EXPECT_EQ(nlohmann::json(*h.catalog().connections[0].custom_api_config), nlohmann::json(sound));
}

TEST(ConnectionCommands, SecretsLiveOnlyInTheCredentialStore) {
    // The capture starts before the harness is built, so log lines from its setup are searched for
    // secrets as well.
    LogCapture capture;
    log::reload_log_filter(true, true, 2000);
    ConnectionHarness h;
    json with_secret = record("c1", "Work", json::array({"llm", "stt"}));
    with_secret["custom_fields"] = json::array(
        {json{{"name", "X-Api-Token"}, {"value", "field-SECRET-1"}, {"transport", "header"}, {"is_secret", true}}});
    json stored = h.create(with_secret);
    // The value was sent as "field-SECRET-1" but comes back blank, because the field is marked as
    // secret.
    EXPECT_EQ(stored["custom_fields"][0]["value"], "");
    // The record sent neither of these two members; creating it filled them in.
    EXPECT_EQ(stored["audio_mode"], "transcribe");
    EXPECT_TRUE(stored.contains("system_prompt_transcribe"));

    auto saved = h.call("save_connection_secret",
                        json{{"connectionId", "c1"},
                             {"payload", {{"secret", "sk-live-KEY-42"}, {"custom_field_secrets", {{"X-Api-Token", "field-SECRET-2"}}}}}});
    ASSERT_TRUE(saved) << saved.error().dump();
    EXPECT_EQ(*saved, "ok");
    EXPECT_EQ(h.secrets->get(kService, "c1::api_key"), "sk-live-KEY-42");
    // Secret field values share one entry, a JSON object from field name to value, while the key
    // is stored as it was typed.
    EXPECT_EQ(h.secrets->get(kService, "c1::custom_fields"), R"({"X-Api-Token":"field-SECRET-2"})");

    auto listed = h.call("get_connections");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["has_secret"], true);
    EXPECT_EQ((*listed)[0]["has_custom_field_secrets"], true);
    EXPECT_EQ((*listed)[0]["secret_pending"], false);

    std::string file = read_file(h.dir / "connections.json");
    // Covers the places a secret could slip into: the catalog file, the log and two command
    // replies. The search for "field-SECRET" without its number catches both the value sent on
    // create and the one saved later.
    for (const std::string& text : {file, capture.text(), listed->dump(), saved->dump()}) {
        EXPECT_EQ(text.find("sk-live-KEY-42"), std::string::npos);
        EXPECT_EQ(text.find("field-SECRET"), std::string::npos);
    }
    // The field's name does belong in the file. Finding it shows that the searches above ran on a
    // file that holds the field and not on an empty one.
    EXPECT_NE(file.find("X-Api-Token"), std::string::npos);

    EXPECT_EQ(error_text(h.call("save_connection_secret", json{{"connectionId", "c1"}, {"payload", {{"secret", ""}}}})),
              "Secret value required");
    EXPECT_EQ(error_text(h.call("save_connection_secret", json{{"connectionId", "zz"}, {"payload", {{"secret", "k"}}}})),
              "Connection not found");
}

TEST(ConnectionCommands, OAuthMembersMergeIntoTheStoredObject) {
    ConnectionHarness h;
    h.create(record("c1", "Work"));
    ASSERT_TRUE(h.call("save_connection_secret", json{{"connectionId", "c1"}, {"payload", {{"secret", "plain"}}}}));
    // Once OAuth members are in the payload, the entry becomes a JSON object and the plain
    // "secret" is dropped, both the one sent along and the one stored before.
    ASSERT_TRUE(h.call("save_connection_secret",
                       json{{"connectionId", "c1"}, {"payload", {{"client_id", "id1"}, {"client_secret", "s1"}, {"secret", "ignored"}}}}));
    EXPECT_EQ(h.secrets->get(kService, "c1::api_key"), R"({"client_id":"id1","client_secret":"s1"})");
    // A later save adds its member and keeps the earlier two. The stored text lists them in
    // alphabetical order, so "app_key" comes first although it was saved last.
    ASSERT_TRUE(h.call("save_connection_secret", json{{"connectionId", "c1"}, {"payload", {{"app_key", "a1"}}}}));
    EXPECT_EQ(h.secrets->get(kService, "c1::api_key"), R"({"app_key":"a1","client_id":"id1","client_secret":"s1"})");

    ASSERT_TRUE(h.call("save_connection_secret",
                       json{{"connectionId", "c1"}, {"payload", {{"custom_field_secrets", {{"A", "1"}}}}}}));
    ASSERT_TRUE(h.call("save_connection_secret",
                       json{{"connectionId", "c1"}, {"payload", {{"custom_field_secrets", {{"B", "2"}}}}}}));
    EXPECT_EQ(h.secrets->get(kService, "c1::custom_fields"), R"({"A":"1","B":"2"})");
    // An empty value removes its field. With both gone, the whole entry is deleted and no empty
    // object stays behind, which is why the lookup gives nullopt.
    ASSERT_TRUE(h.call("save_connection_secret",
                       json{{"connectionId", "c1"}, {"payload", {{"custom_field_secrets", {{"A", ""}, {"B", ""}}}}}}));
    EXPECT_EQ(h.secrets->get(kService, "c1::custom_fields"), std::nullopt);

    // From here on the store refuses writes. The caller gets a code with the platform after the
    // colon, not the store's own message "locked".
    h.secrets->fail_writes(platform::SecretStoreError{platform::SecretFailure::NoAccess, "locked"});
    EXPECT_EQ(error_text(h.call("save_connection_secret", json{{"connectionId", "c1"}, {"payload", {{"secret", "k"}}}})),
              "SECRET_STORE_NO_KEYRING:linux");
}

TEST(ConnectionCommands, DeletingAParentRemovesItsChildrenSecretsAndStatistics) {
    ConnectionHarness h;
    h.create(record("office", "Office", json::array({"llm", "stt"})));
    // Has speech-to-text as well, so that a connection is left to take over the routing default
    // when the office pair is deleted.
    h.create(record("other", "Other", json::array({"stt"})));
    auto child = h.call("create_child_connection", json{{"parentId", "office"}, {"request", {{"preset_id", "transcribe"}}}});
    ASSERT_TRUE(child) << child.error().dump();
    std::string child_id = (*child)["connection_id"];
    // The bytes E2 80 94 are the UTF-8 form of the long dash between the parent's name and the
    // preset's label.
    EXPECT_EQ((*child)["display_name"], "Office \xE2\x80\x94 Transcribe Model");
    // Creating the child made it the speech-to-text default; the delete below has to move that
    // default away again.
    EXPECT_EQ(h.settings().routing_defaults.default_stt_connection_id, child_id);
    EXPECT_EQ(error_text(h.call("create_child_connection",
                                json{{"parentId", "office"}, {"request", {{"preset_id", "transcribe"}}}})),
              "A child connection for this capability already exists");

    ASSERT_TRUE(h.call("save_connection_secret", json{{"connectionId", "office"}, {"payload", {{"secret", "k1"}}}}));
    // The child gets just a field secret and no key of its own, so parent and child each own one
    // entry in the store.
    ASSERT_TRUE(h.call("save_connection_secret",
                       json{{"connectionId", child_id}, {"payload", {{"custom_field_secrets", {{"F", "v"}}}}}}));
    {
        // The inner block gives the tracker back before the commands below read and clear the same
        // statistics.
        auto tracker = infrastructure::catalogs::lock_token_usage_tracker(*h.state->token_tracker);
        infrastructure::catalogs::record_connection_token_usage(**tracker, "office", {1, 2, 3});
        infrastructure::catalogs::record_connection_token_usage(**tracker, child_id, {1, 1, 2});
    }
    auto listed = h.call("get_connections");
    ASSERT_TRUE(listed);
    // The child was created after "other" but is listed at index 1, directly behind its parent.
    EXPECT_EQ((*listed)[1]["connection_id"], child_id);
    EXPECT_EQ((*listed)[1]["has_secret"], true);  // the parent's key

    auto deleted = h.call("delete_connection", json{{"connectionId", "office"}});
    ASSERT_TRUE(deleted) << deleted.error().dump();
    EXPECT_EQ(deleted->dump(), R"({"status":"deleted","keychain_notice":null})");
    // Deleting one id took two of the three records; "other" is the one that remains.
    ASSERT_EQ(h.catalog().connections.size(), 1u);
    // Counts the whole store, so both the parent's key and the child's field secret must be gone.
    EXPECT_EQ(h.secrets->size(), 0u);
    // The default pointed at the deleted child and now falls to the remaining connection that can
    // do speech-to-text.
    EXPECT_EQ(h.settings().routing_defaults.default_stt_connection_id, "other");
    auto stats = h.call("get_connection_token_stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->dump(), "{}");
    std::string file = read_file(h.dir / "token_usage.json");
    EXPECT_EQ(file.find("office"), std::string::npos);
    EXPECT_EQ(error_text(h.call("delete_connection", json{{"connectionId", "office"}})), "Connection not found");
}

TEST(ConnectionCommands, DeleteCleansUpEvenWhenTheSettingsCannotBeSaved) {
    ConnectionHarness h;
    h.create(record("c1", "One"));
    ASSERT_TRUE(h.call("save_connection_secret", json{{"connectionId", "c1"}, {"payload", {{"secret", "k1"}}}}));
    (*h.state->settings->lock())->read_only = true;
    auto deleted = h.call("delete_connection", json{{"connectionId", "c1"}});
    // The settings refuse to be saved, so the command reports an error, yet the key and the record
    // are already gone. A caller can't take this failure to mean that nothing was deleted.
    ASSERT_FALSE(deleted);
    EXPECT_EQ(h.secrets->size(), 0u);
    EXPECT_TRUE(h.catalog().connections.empty());
}

TEST(ConnectionCommands, UpdateKeepsOneRecordPerIdAndChildrenFollowTheirParent) {
    ConnectionHarness h;
    h.create(record("a", "A", json::array({"llm", "stt"})));
    h.create(record("b", "B"));
    auto child = h.call("create_child_connection", json{{"parentId", "a"}, {"request", {{"preset_id", "transcribe"}}}});
    ASSERT_TRUE(child);
    // The record's id differs from the id it is sent for, so this asks to rename "a" to "b", which
    // is taken.
    json changed = record("b", "A again");
    EXPECT_EQ(error_text(h.call("update_connection", json{{"connectionId", "a"}, {"connection", changed}})),
              "Connection ID already exists");
    json moved = record("a", "A");
    moved["capabilities"] = json::array({"llm"});
    moved["endpoint_url"] = "https://eu.api.example.com/v1";
    auto updated = h.call("update_connection", json{{"connectionId", "a"}, {"connection", moved}});
    ASSERT_TRUE(updated) << updated.error().dump();
    auto catalog = h.catalog().connections;
    ASSERT_EQ(catalog.size(), 3u);
    // The order is "a", its child, then "b", so index 1 is the child. The update named only the
    // parent, and the new endpoint reached the child through it.
    EXPECT_EQ(catalog[1].endpoint_url, "https://eu.api.example.com/v1");
}

TEST(ConnectionCommands, ReorderKeepsChildrenAfterTheirParent) {
    ConnectionHarness h;
    h.create(record("a", "A", json::array({"llm", "stt"})));
    h.create(record("b", "B"));
    h.create(record("c", "C"));
    auto child = h.call("create_child_connection", json{{"parentId", "a"}, {"request", {{"preset_id", "transcribe"}}}});
    ASSERT_TRUE(child);
    std::string kid = (*child)["connection_id"];
    // The list tests three cases at once: a child placed ahead of its parent, an unknown id, and
    // "b" left out. The child moves behind "a", "ghost" is skipped and "b" goes to the end, which
    // gives c, a, child, b.
    auto reply = h.call("reorder_connections", json{{"order", json::array({kid, "c", "ghost", "a"})}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "reordered");
    std::vector<std::string> ids;
    for (const auto& c : h.catalog().connections) ids.push_back(c.connection_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", kid, "b"}));
}

TEST(ConnectionCommands, SetRoutingDefaultRepliesWithTheSettings) {
    ConnectionHarness h;
    h.create(record("a", "A"));
    h.create(record("b", "B"));
    auto reply = h.call("set_routing_default", json{{"capability", "llm"}, {"connectionId", "b"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["routing_defaults"]["default_llm_connection_id"], "b");
    // The default is kept in two places, in the settings and on the record itself, and both have
    // to name "b". The next line checks that "a" doesn't claim it too.
    EXPECT_EQ(h.catalog().connections[1].default_for, std::vector<domain::Capability>{domain::Capability::Llm});
    EXPECT_TRUE(h.catalog().connections[0].default_for.empty());
}

}  // namespace
}  // namespace qvx::testing
