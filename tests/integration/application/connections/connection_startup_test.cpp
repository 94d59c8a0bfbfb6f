/*
 * Tests two pieces of start-up work: opening connections.json, and repairing the catalog together
 * with the routing defaults. In the RoutingRepair fixture, repair() changes the fixture's catalog
 * and settings in place and may save them to a temp folder, so each test sets up those members,
 * runs it, and compares memory, files and log. The helper tests call single functions on hand-made
 * connections. The last fixture writes a file in some condition, opens it, and checks the reported
 * state against what is left on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "application/connections/connection_helpers.hpp"
#include "application/connections/connection_startup.hpp"
#include "application/providers/provider_presets.hpp"
#include "config/settings_schema.hpp"
#include "core/files.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "support/locale_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::application::connections {
namespace {

using domain::Capability;
using domain::ConnectionDefinition;
using infrastructure::catalogs::FileState;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Builds a connection whose display name equals its id, so log lines can be matched by id. The
// default_for list is what the tests below call the star. Fields without a parameter, such as
// parent_id and endpoint_url, keep their defaults and are set by the test that needs them.
ConnectionDefinition connection(std::string id, std::string provider, std::vector<Capability> caps,
                                std::string model = "", std::vector<Capability> default_for = {}) {
    ConnectionDefinition c;
    c.connection_id = std::move(id);
    c.display_name = c.connection_id;
    c.provider_id = std::move(provider);
    c.capabilities = std::move(caps);
    c.model_id = std::move(model);
    c.default_for = std::move(default_for);
    return c;
}

bool has(const std::vector<Capability>& list, Capability c) {
    return std::find(list.begin(), list.end(), c) != list.end();
}

// The stores of step 16 as the start-up holds them: a fresh settings record, an empty
// action catalog, the real preset table and an in-memory credential store.
class RoutingRepair : public ::testing::Test {
protected:
    test::EnglishLocaleGuard english_;
    TempDir dir_;
    // Collects the log over the whole test, so lines from several repair() calls add up.
    testing::LogCapture log_;
    providers::ProviderRegistry registry_ = providers::build_provider_presets();
    // Must stay ahead of secrets_, which is built from it. Keys put here later are visible through
    // that reader.
    std::shared_ptr<platform::fake::FakeSecretStore> keyring_ = std::make_shared<platform::fake::FakeSecretStore>();
    infrastructure::secrets::SecretReader secrets_ = infrastructure::secrets::make_secret_reader(keyring_);
    config::SettingsSchema settings_ = config::default_settings();
    infrastructure::catalogs::ActionCatalogStore actions_;
    domain::ConnectionCatalog catalog_;

    void SetUp() override {
        actions_.path = dir_ / "actions.json";
        // The cache outlives a fixture, and ids such as 'ear' are used both with and without a
        // key, so each test has to start from a cleared one.
        infrastructure::secrets::clear_secret_probe_cache();
    }

    fs::path settings_path() const { return dir_ / "settings.json"; }
    fs::path connections_path() const { return dir_ / "connections.json"; }

    // Puts the key straight into the fake store, under the account name made from the connection
    // id and the API key category. It leaves the probe cache alone: a test that has already run
    // repair() for this id has to clear the cache before the key is sure to be seen.
    void store_key(const std::string& connection_id) {
        keyring_->put(std::string(infrastructure::secrets::kSecretService),
                      infrastructure::secrets::secret_account_name(connection_id, infrastructure::secrets::kApiKeyCategory), "sk-test");
    }

    // Changes catalog_ and settings_ in place, so a second call acts like another start with the
    // state the first one left behind.
    ConnectionRepairOutcome repair() {
        return repair_connections_and_routing(catalog_, settings_, actions_, registry_, secrets_, settings_path(),
                                              connections_path());
    }

    // The pointer leads into catalog_.connections and is good only until that list changes, for
    // instance when repair() adds a child. An unknown id gives nullptr, which most callers here do
    // not check, so pass ids the test itself put in.
    const ConnectionDefinition* find(const std::string& id) const {
        for (const auto& c : catalog_.connections)
            if (c.connection_id == id) return &c;
        return nullptr;
    }
};

// Covers the two ways of filling a cleared default, which the log tells apart: 'Reconstructed'
// when a star decides, 'Auto-assigned' when a single connection qualifies. The mock provider
// counts as usable without a stored key, so capabilities and stars alone decide here.
TEST_F(RoutingRepair, StaleDefaultsAreClearedThenRefilledFromAStarOrTheOnlyCapableConnection) {
    // llm points at a deleted connection; two can serve llm and the second carries the star.
    // stt points at a connection that cannot hear; exactly one can.
    catalog_.connections = {
        connection("plain-llm", "mock", {Capability::Llm}),
        connection("starred-llm", "mock", {Capability::Llm}, "", {Capability::Llm}),
        connection("ear", "mock", {Capability::Stt}),
    };
    settings_.routing_defaults.default_llm_connection_id = "deleted";
    // This id exists, so a check for mere existence would pass it. It is stale because plain-llm
    // has no Stt.
    settings_.routing_defaults.default_stt_connection_id = "plain-llm";

    auto outcome = repair();

    // The star that 'ear' gains does not count as a connection change, yet connections.json is
    // written all the same, as checked below.
    EXPECT_FALSE(outcome.connections_changed);
    EXPECT_TRUE(outcome.routing_changed);
    EXPECT_TRUE(log_.contains(" WARN [routing] Clearing stale routing default for 'llm': deleted"));
    EXPECT_TRUE(log_.contains(" WARN [routing] Clearing stale routing default for 'stt': plain-llm"));
    EXPECT_TRUE(log_.contains(" INFO [routing] Reconstructed routing default for 'llm' -> 'starred-llm'"));
    EXPECT_TRUE(log_.contains(
        " INFO [routing] Auto-assigned routing default for 'stt' -> 'ear' (only capable connection)"));
    EXPECT_EQ(settings_.routing_defaults.default_llm_connection_id, "starred-llm");
    EXPECT_EQ(settings_.routing_defaults.default_stt_connection_id, "ear");
    // Auto-assignment sets the star as well as the default, so the catalog and the settings name
    // the same connection.
    EXPECT_TRUE(has(find("ear")->default_for, Capability::Stt));

    // Both files carry the repaired state.
    ASSERT_TRUE(fs::exists(settings_path()));
    ASSERT_TRUE(fs::exists(connections_path()));
    EXPECT_NE(read_file(settings_path()).find("\"default_stt_connection_id\": \"ear\""), std::string::npos);
    auto stored = domain::read_connection_catalog(read_file(connections_path()));
    ASSERT_TRUE(stored);
    // Compares whole connections, so the new star has to be in the file and not just in memory.
    EXPECT_EQ(stored->connections, catalog_.connections);
}

// The cases share one temp folder. That works because none of them may write: a stray file from
// one case would also fail the exists() checks of the cases after it.
TEST_F(RoutingRepair, NothingIsWrittenWhenNoDefaultCanBeChosenOrNothingNeedsRepair) {
    struct Case {
        const char* name;
        std::vector<ConnectionDefinition> connections;
        // Both the starting value and the expected one: repair must neither fill an empty llm
        // default, as no connection can serve it in the first two cases, nor replace a good one.
        std::optional<std::string> llm_default;
    };
    const std::vector<Case> cases = {
        // Two unmarked speakers: no way to choose.
        {"two unmarked tts", {connection("a", "mock", {Capability::Tts}), connection("b", "mock", {Capability::Tts})},
         std::nullopt},
        // The only ear needs a key and has none.
        {"keyless stt", {connection("ear", "openai", {Capability::Stt}, "whisper-1")}, std::nullopt},
        // Everything already agrees.
        {"consistent", {connection("brain", "mock", {Capability::Llm}, "", {Capability::Llm})}, "brain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catalog_.connections = c.connections;
        settings_ = config::default_settings();
        settings_.routing_defaults.default_llm_connection_id = c.llm_default;
        // Taken after the case is set up, so the later comparison also catches a star added or
        // removed without a change of default.
        auto before = catalog_;

        auto outcome = repair();

        EXPECT_FALSE(outcome.connections_changed);
        EXPECT_FALSE(outcome.routing_changed);
        EXPECT_EQ(settings_.routing_defaults.default_tts_connection_id, std::nullopt);
        EXPECT_EQ(settings_.routing_defaults.default_stt_connection_id, std::nullopt);
        EXPECT_EQ(settings_.routing_defaults.default_llm_connection_id, c.llm_default);
        EXPECT_EQ(catalog_, before);
        EXPECT_FALSE(fs::exists(settings_path()));
        EXPECT_FALSE(fs::exists(connections_path()));
    }
}

// Goes through three states: no key at all, a key of its own, and a key held by the parent. The
// provider is openai because its connections are not usable without one.
TEST_F(RoutingRepair, AConnectionNeedingAKeyBecomesUsableWithItsOwnOrItsParentsKey) {
    catalog_.connections = {connection("ear", "openai", {Capability::Stt}, "whisper-1")};
    // Looks for a key for 'ear' and finds none, so stt stays without a default although 'ear' is
    // the only connection with Stt.
    repair();
    EXPECT_EQ(settings_.routing_defaults.default_stt_connection_id, std::nullopt);

    store_key("ear");
    // The first repair may have left 'no key' for 'ear' in the cache. Without this call the key
    // just stored could go unnoticed.
    infrastructure::secrets::clear_secret_probe_cache();
    repair();
    EXPECT_EQ(settings_.routing_defaults.default_stt_connection_id, "ear");

    // A child without a key of its own uses its parent's.
    settings_ = config::default_settings();
    auto parent = connection("parent", "openai", {Capability::Llm}, "gpt-4o");
    auto child = connection("child", "openai", {Capability::Tts}, "gpt-4o-mini-tts");
    // This id is the sole link between the two. Nothing is stored under the child's own account,
    // so the last check can hold only if the key lookup follows parent_id.
    child.parent_id = "parent";
    catalog_.connections = {parent, child};
    store_key("parent");
    repair();
    // The child is the one connection with Tts, so it is chosen as soon as its parent's key makes
    // it usable.
    EXPECT_EQ(settings_.routing_defaults.default_tts_connection_id, "child");
}

TEST_F(RoutingRepair, AStarOnAConnectionThatLostTheCapabilityIsIgnored) {
    // The first connection has Llm in default_for but only Stt among its capabilities. Following
    // that star would route llm to a connection that cannot serve it. With the star ignored,
    // 'brain' is the single one left and is assigned for that reason.
    catalog_.connections = {
        connection("former-llm", "mock", {Capability::Stt}, "", {Capability::Llm}),
        connection("brain", "mock", {Capability::Llm}),
    };
    repair();
    // The right default alone would not show how it was chosen. A 'Reconstructed' line would mean
    // that a star had been followed.
    EXPECT_FALSE(log_.contains("Reconstructed routing default for 'llm'"));
    EXPECT_EQ(settings_.routing_defaults.default_llm_connection_id, "brain");
    // The auto-assignment moves the star to the chosen connection.
    EXPECT_FALSE(has(find("former-llm")->default_for, Capability::Llm));
    // Together with the check above, this leaves exactly one star for llm, on the connection the
    // settings name.
    EXPECT_TRUE(has(find("brain")->default_for, Capability::Llm));
}

TEST_F(RoutingRepair, AMissingChildIsAddedAndTheParentGivesUpItsCapability) {
    // An ElevenLabs connection claims speech output but its speech-to-text model cannot
    // speak: it needs the "tts" child. The second parent's name leaves no room for the
    // child's longer name, so its child cannot be made; the first is still handled.
    auto speaker = connection("eleven", "elevenlabs", {Capability::Stt, Capability::Tts}, "scribe_v2");
    auto crowded = connection("crowded", "elevenlabs", {Capability::Stt, Capability::Tts}, "scribe_v2");
    crowded.display_name = std::string(199, 'x');
    // The parent that fails comes first on purpose: if its failure ended the loop, 'eleven' would
    // never get its child.
    catalog_.connections = {crowded, speaker};
    // The new child has no key of its own. It can take the tts default later because it falls back
    // to this one.
    store_key("eleven");

    auto outcome = repair();

    EXPECT_TRUE(outcome.connections_changed);
    EXPECT_TRUE(log_.contains(" WARN [connections] Could not add missing 'tts' child to 'crowded': "));
    const ConnectionDefinition* child = nullptr;
    // The child's id is made during the repair, so the test finds it through its parent_id. The
    // pointer is used only before the next repair(), which could move the list's elements.
    for (const auto& c : catalog_.connections)
        if (c.parent_id == std::optional<std::string>("eleven")) child = &c;
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->model_id, "eleven_multilingual_v2");
    EXPECT_EQ(child->capabilities, std::vector<Capability>{Capability::Tts});
    EXPECT_TRUE(log_.contains(" INFO [connections] Added missing 'tts' child '" + child->connection_id +
                              "' to 'eleven'"));
    // Tts has moved to the child. If the parent kept it, a connection whose model cannot speak
    // would still be offered for speech.
    EXPECT_EQ(find("eleven")->capabilities, std::vector<Capability>{Capability::Stt});
    // The child follows its parent in the list and carries the speech default.
    ASSERT_EQ(catalog_.connections.size(), 3u);
    EXPECT_EQ(catalog_.connections[1].connection_id, "eleven");
    EXPECT_EQ(catalog_.connections[2].connection_id, child->connection_id);
    EXPECT_EQ(settings_.routing_defaults.default_tts_connection_id, child->connection_id);

    auto stored = domain::read_connection_catalog(read_file(connections_path()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->connections.size(), 3u);

    // A second start finds nothing more to add.
    fs::remove(connections_path());
    fs::remove(settings_path());
    auto again = repair();
    EXPECT_FALSE(again.connections_changed);
    // The log spans both runs, so a count of one proves that the second run added no child.
    EXPECT_EQ(log_.count("Added missing"), 1u);
}

// A child is missing when the connection claims a capability that neither its model nor an
// existing child covers. The result is empty when nothing is missing, so it has to be tested
// before it is read.
TEST(StartupConnectionHelpers, MissingChildrenFollowTheModelAndTheExistingChildren) {
    auto registry = providers::build_provider_presets();
    domain::ConnectionCatalog catalog;
    auto parent = connection("p", "elevenlabs", {Capability::Stt, Capability::Tts, Capability::Sts}, "scribe_v2");
    catalog.connections = {parent};

    // Three capabilities are claimed and the scribe_v2 model covers stt, which leaves two,
    // reported as tts and then sts.
    auto missing = missing_child_capabilities(registry, catalog, parent);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->connection_id, "p");
    ASSERT_EQ(missing->children.size(), 2u);
    EXPECT_EQ(missing->children[0].capability, "tts");
    EXPECT_EQ(missing->children[1].capability, "sts");

    // An existing child covering tts leaves only sts.
    auto child = connection("c", "elevenlabs", {Capability::Tts}, "eleven_multilingual_v2");
    child.parent_id = "p";
    // The parent is passed again unchanged, with its three capabilities. The count drops from two
    // to one only because the function finds this child in the catalog by its parent_id.
    catalog.connections.push_back(child);
    missing = missing_child_capabilities(registry, catalog, parent);
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->children.size(), 1u);
    EXPECT_EQ(missing->children[0].capability, "sts");

    // No children for: a child itself, a model the preset does not know, a local preset,
    // or an llm model whose own hearing makes a transcription child unnecessary.
    EXPECT_FALSE(missing_child_capabilities(registry, catalog, child));
    EXPECT_FALSE(missing_child_capabilities(
        registry, catalog, connection("u", "elevenlabs", {Capability::Tts}, "no-such-model")));
    EXPECT_FALSE(missing_child_capabilities(registry, catalog, connection("l", "ollama", {Capability::Stt}, "")));
    EXPECT_FALSE(missing_child_capabilities(
        registry, catalog, connection("o", "openai", {Capability::Llm, Capability::Stt}, "gpt-4o")));
}

// Two independent ways lead to a match: the display name, or the model together with an endpoint
// of a fixed form in which only the port may vary.
TEST(StartupConnectionHelpers, LocalWhisperConnectionIsRecognisedByNameOrByItsExactEndpoint) {
    // Yields a connection that meets the other conditions, so in the table the endpoint alone
    // decides.
    auto local = [](std::optional<std::string> endpoint) {
        auto c = connection("w", "localai", {Capability::Stt}, "whisper-1");
        c.endpoint_url = std::move(endpoint);
        return c;
    };
    struct Case {
        std::optional<std::string> endpoint;
        bool expected;
    };
    // The port has to be a number that fits 16 bits: 65535 passes and 65536 does not. A leading
    // plus is accepted, but a plus alone, an empty port or a letter among the digits is not. The
    // rest is compared as text, so a trailing slash or 'localhost' fails even though it may reach
    // the same server.
    const Case cases[] = {
        {"http://127.0.0.1:8178/inference", true},   {"http://127.0.0.1:+8178/inference", true},
        {"http://127.0.0.1:65535/inference", true},  {"http://127.0.0.1:/inference", false},
        {"http://127.0.0.1:+/inference", false},     {"http://127.0.0.1:65536/inference", false},
        {"http://127.0.0.1:8178/inference/", false}, {"http://localhost:8178/inference", false},
        {"http://127.0.0.1:81a8/inference", false},  {std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_local_whisper_connection(local(c.endpoint)), c.expected) << c.endpoint.value_or("(none)");

    auto other_model = local("http://127.0.0.1:8178/inference");
    // The endpoint matched above, so a refusal now shows that the model id is checked as well.
    other_model.model_id = "whisper-large";
    EXPECT_FALSE(is_local_whisper_connection(other_model));
    auto by_name = connection("n", "openai", {Capability::Stt});
    // Here the provider is another one, and there is neither a model nor an endpoint: the name is
    // enough by itself.
    by_name.display_name = "Local Whisper STT";
    EXPECT_TRUE(is_local_whisper_connection(by_name));
}

// Names are matched exactly, including case. An unknown name gives the same empty answer as a
// known one without a default, so a caller cannot tell the two apart.
TEST(StartupConnectionHelpers, RoutingDefaultForCapabilityKnowsOnlyTheFiveNames) {
    auto settings = config::default_settings();
    settings.routing_defaults.default_vision_connection_id = "eye";
    EXPECT_EQ(routing_default_for_capability(settings, "vision"), "eye");
    EXPECT_EQ(routing_default_for_capability(settings, "llm"), std::nullopt);
    EXPECT_EQ(routing_default_for_capability(settings, "VISION"), std::nullopt);
    EXPECT_EQ(routing_default_for_capability(settings, "audio"), std::nullopt);
}

// ---- opening connections.json ----

class ConnectionFileAtStartup : public ::testing::Test {
protected:
    TempDir dir_;
    testing::LogCapture log_;
    // Built from dir_, so it has to be declared after it.
    fs::path path_ = dir_ / "connections.json";
    // The call takes no argument, so what it clears lives outside the fixture and would otherwise
    // last into the next test.
    void TearDown() override { forget_kept_files(); }
};

TEST_F(ConnectionFileAtStartup, AMissingFileIsCreatedEmpty) {
    auto open = open_connection_catalog_at_startup(path_);
    // The state tells what was found on opening. By the time it is returned the file exists, as
    // the read below shows.
    EXPECT_EQ(open.state, FileState::Missing);
    EXPECT_FALSE(open.was_corrupt);
    EXPECT_TRUE(open.catalog.connections.empty());
    auto stored = domain::read_connection_catalog(read_file(path_));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->catalog_version, 1);
    EXPECT_TRUE(stored->connections.empty());
}

TEST_F(ConnectionFileAtStartup, ALoadedFileIsSanitizedInMemoryAndLeftAsItWas) {
    // Three connections, two of them with the id 'a'. The first of the pair wins, so 'Second' is
    // dropped and two remain. The token_url of 'a' is plain http to a private network address and
    // gets cleared, while the https one of 'b' stays.
    const std::string text =
        R"({"catalog_version":1,"connections":[)"
        R"({"connection_id":"a","display_name":"First","provider_id":"azure-openai","capabilities":["llm"],"model_id":"m",)"
        R"("auth_method":"oauth2","token_url":"http://10.0.0.5/token"},)"
        R"({"connection_id":"a","display_name":"Second","provider_id":"openai","capabilities":["llm"],"model_id":"m"},)"
        R"({"connection_id":"b","display_name":"Third","provider_id":"openai","capabilities":["llm"],"model_id":"m",)"
        R"("token_url":"https://login.example.com/token"}]})";
    write_file(path_, text);

    auto open = open_connection_catalog_at_startup(path_);

    EXPECT_EQ(open.state, FileState::Loaded);
    EXPECT_FALSE(open.was_corrupt);
    ASSERT_EQ(open.catalog.connections.size(), 2u);
    EXPECT_EQ(open.catalog.connections[0].display_name, "First");
    EXPECT_EQ(open.catalog.connections[0].token_url, std::nullopt);
    EXPECT_EQ(open.catalog.connections[1].token_url, "https://login.example.com/token");
    // The text has no such field, so loading also fills in a default prompt.
    EXPECT_TRUE(open.catalog.connections[0].system_prompt_chat.has_value());
    EXPECT_TRUE(log_.contains("Connection 'a' has invalid token_url, clearing it"));
    // Compared byte for byte: sanitizing by itself must not cause a write.
    EXPECT_EQ(read_file(path_), text);
}

TEST_F(ConnectionFileAtStartup, ADamagedFileIsBackedUpAndReplaced) {
    write_file(path_, "{ not json");
    auto open = open_connection_catalog_at_startup(path_);
    EXPECT_EQ(open.state, FileState::Recovered);
    EXPECT_TRUE(open.was_corrupt);
    // The backup holds the damaged text, so it must be taken before the file is replaced. In the
    // other order the only copy would be lost.
    EXPECT_EQ(read_file(dir_ / "connections.json.bak"), "{ not json");
    auto stored = domain::read_connection_catalog(read_file(path_));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->connections.empty());
}

TEST_F(ConnectionFileAtStartup, ADamagedFileThatCannotBeBackedUpIsKept) {
    // A folder in the file's place can be neither read as a file nor copied.
    fs::create_directory(path_);
    write_file(path_ / "inside", "keep me");

    auto open = open_connection_catalog_at_startup(path_);

    EXPECT_EQ(open.state, FileState::BackupFailed);
    // The caller gets an empty catalog while the old data is still on disk. This flag and the
    // state are what set that apart from a catalog that is really empty.
    EXPECT_TRUE(open.was_corrupt);
    EXPECT_TRUE(open.catalog.connections.empty());
    EXPECT_EQ(log_.count(" ERROR Connections: corrupt file preserved (backup failed). Manual recovery required."),
              1u);
    // This line would show that a save over the kept path had been tried. Without a backup nothing
    // may be written there.
    EXPECT_FALSE(log_.contains("Save failed after load recovery")) << log_.text();
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_EQ(read_file(path_ / "inside"), "keep me");
}

TEST_F(ConnectionFileAtStartup, SecretValuesFoundInTheFileAreMovedOutAndTheFileRewritten) {
    write_file(path_,
               R"({"catalog_version":1,"connections":[{"connection_id":"c1","provider_id":"openai",)"
               R"("capabilities":["llm"],"model_id":"m","custom_fields":[{"name":"X-Token","value":"s3cret",)"
               R"("transport":"header","is_secret":true}]}]})");
    std::string moved;
    // The callback stands for the credential store. Only its third argument, the secret value,
    // matters here; returning true reports that the value has been stored.
    auto open = open_connection_catalog_at_startup(path_, [&](const std::string&, const std::string&,
                                                              const std::string& value) {
        moved = value;
        return true;
    });
    EXPECT_EQ(moved, "s3cret");
    // Unlike the sanitizing above, this change is saved at once, since a secret left in the file
    // would stay readable on disk.
    EXPECT_EQ(read_file(path_).find("s3cret"), std::string::npos);
    EXPECT_FALSE(open.was_corrupt);
}

}  // namespace
}  // namespace qvx::application::connections
