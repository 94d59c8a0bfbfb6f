/*
 * Checks how default connections are chosen per capability and how child connections are made from
 * provider presets. A default is held in two places, the id in the routing settings and the
 * default_for list of the connection, and the tests look at both because they have to agree. The
 * fixture holds the settings, the catalog, the preset registry and the action store that the
 * functions change. Steps within a test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "application/connections/connection_children.hpp"
#include "application/connections/connection_routing.hpp"
#include "application/connections/connection_rules.hpp"
#include "config/settings_write.hpp"
#include "support/locale_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx::application::connections {
namespace {

using domain::Capability;
using domain::ConnectionDefinition;

ConnectionDefinition conn(std::string id, std::vector<Capability> caps, std::string provider = "acme") {
    ConnectionDefinition c;
    c.connection_id = std::move(id);
    // Copied from the member because id has already been moved from.
    c.display_name = c.connection_id;
    c.provider_id = std::move(provider);
    c.capabilities = std::move(caps);
    return c;
}

providers::ProviderRegistry acme_registry() {
    domain::ProviderPreset p;
    p.provider_id = "acme";
    // Both presets serve stt, so children made from them compete for the same default.
    p.child_presets = {{"transcribe", "", "child_preset.transcribe_name", "", "whisper-1", {"stt"}, {"stt"}, 0},
                       {"audio", "", "child_preset.audio_name", "", "audio-1", {"stt"}, {"stt"}, 10}};
    p.model_caps = {{"audio-1", {"audio", "stt"}}};
    providers::ProviderRegistry registry;
    registry.register_provider_preset(p);
    return registry;
}

// GoogleTest builds a new fixture for each test, so changes to settings or catalog do not carry
// over. The action store's path lies in the temp folder, which keeps any file written there away
// from real data. dir is declared before actions and therefore outlives it.
struct RoutingAndChildren : ::testing::Test {
    test::EnglishLocaleGuard english;
    testing::TempDir dir;
    config::SettingsSchema settings = config::default_settings();
    providers::ProviderRegistry registry = acme_registry();
    infrastructure::catalogs::ActionCatalogStore actions;
    ConnectionList catalog;
    RoutingAndChildren() { actions.path = dir / "actions.json"; }

    // Creates the child through the function under test, which changes settings and catalog in
    // place when it succeeds.
    Result<ChildCreation> add_child(const std::string& parent, const std::string& preset) {
        return create_child_connection_record(settings, registry, actions, catalog, parent, preset);
    }
};

TEST(ConnectionBaseName, DropsOnlyCapabilitySuffixes) {
    const std::vector<Capability> caps{Capability::Llm, Capability::Stt};
    EXPECT_EQ(connection_base_name("Work-stt", caps), "Work");
    // Suffixes are removed repeatedly, so both "-stt" and "-llm" go.
    EXPECT_EQ(connection_base_name("Work-llm-stt", caps), "Work");
    EXPECT_EQ(connection_base_name("My-Server", caps), "My-Server");
    // Dropping the suffix would leave an empty name, so it stays.
    EXPECT_EQ(connection_base_name("-stt", caps), "-stt");
    // Tts is not among the given capabilities, so "-tts" counts as part of the name.
    EXPECT_EQ(connection_base_name("Work-tts", caps), "Work-tts");
}

TEST_F(RoutingAndChildren, FirstConnectionOfACapabilityBecomesItsDefaultAndLeftoversAreTakenOver) {
    auto a = conn("a", {Capability::Tts});
    catalog.push_back(a);
    apply_connection_routing_defaults(a, catalog, settings);
    // a is a copy, and the call set default_for on that copy, so it is written back to the
    // catalog.
    catalog[0] = a;
    EXPECT_EQ(settings.routing_defaults.default_tts_connection_id, "a");
    EXPECT_EQ(a.default_for, std::vector<Capability>{Capability::Tts});

    auto b = conn("b", {Capability::Tts});
    catalog.push_back(b);
    apply_connection_routing_defaults(b, catalog, settings);
    // The default is already held by a, which is still in the catalog, so b does not take it.
    EXPECT_TRUE(b.default_for.empty());
    EXPECT_EQ(settings.routing_defaults.default_tts_connection_id, "a");

    // An id that no connection in the catalog has counts as vacant, and b takes it over.
    settings.routing_defaults.default_tts_connection_id = "vanished";
    apply_connection_routing_defaults(b, catalog, settings);
    EXPECT_EQ(settings.routing_defaults.default_tts_connection_id, "b");
}

TEST_F(RoutingAndChildren, LosingACapabilityOrBeingDeletedMovesTheDefaultToTheNextConnection) {
    catalog = {conn("a", {Capability::Llm}), conn("b", {Capability::Stt}), conn("c", {Capability::Llm, Capability::Stt}),
               conn("d", {Capability::Stt})};
    settings.routing_defaults.default_llm_connection_id = "a";
    settings.routing_defaults.default_stt_connection_id = "b";
    auto a = catalog[0];
    a.capabilities = {Capability::Vision};
    a.default_for = {};
    // The changed record must be in the catalog before the call, because the search for a
    // successor looks there.
    catalog[0] = a;
    apply_connection_routing_defaults(a, catalog, settings);
    // Going through the catalog in order, b has no Llm, so c is the next connection that can take
    // over.
    EXPECT_EQ(settings.routing_defaults.default_llm_connection_id, "c");
    EXPECT_TRUE(has_capability(find_connection_by_id(catalog, "c")->default_for, Capability::Llm));

    // The catalog still contains b; the ids passed as deleted are skipped in the search, and c
    // comes before d.
    reassign_routing_defaults_after_delete(settings, catalog, {"b"});
    EXPECT_EQ(settings.routing_defaults.default_stt_connection_id, "c");
    reassign_routing_defaults_after_delete(settings, catalog, {"b", "c", "d"});
    // With b, c and d all deleted no Stt connection remains, so the default is cleared.
    EXPECT_FALSE(settings.routing_defaults.default_stt_connection_id);
}

TEST_F(RoutingAndChildren, ChildTakesItsParentsSettingsAndTheSttDefault) {
    auto parent = conn("p", {Capability::Llm, Capability::Stt});
    parent.display_name = "Office-llm";
    parent.endpoint_url = "https://api.acme.test/v1";
    parent.default_for = {Capability::Stt};
    // The second connection makes the position check meaningful: the child must land between the
    // two.
    catalog = {parent, conn("other", {Capability::Llm})};
    settings.routing_defaults.default_stt_connection_id = "p";

    auto made = add_child("p", "transcribe");
    ASSERT_TRUE(made) << made.error();
    const auto& child = made->child;
    // "Office-llm" loses its capability suffix first, then a dash and the preset's translated name
    // are added.
    EXPECT_EQ(child.display_name, "Office \xE2\x80\x94 Transcribe Model");
    EXPECT_EQ(catalog[1].connection_id, child.connection_id);  // right after its parent
    EXPECT_EQ(child.endpoint_url, parent.endpoint_url);
    EXPECT_EQ(settings.routing_defaults.default_stt_connection_id, child.connection_id);
    // The parent gives up Stt together with its default flag, so one capability is not offered by
    // both.
    EXPECT_EQ(catalog[0].capabilities, std::vector<Capability>{Capability::Llm});
    EXPECT_TRUE(catalog[0].default_for.empty());
    EXPECT_EQ(child.system_prompt, kDefaultConnectionSystemPrompt);

    // The same preset is refused a second time, while the next test shows that a different preset
    // for stt is accepted beside it.
    auto again = add_child("p", "transcribe");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A child connection for this capability already exists");
    // Children go one level deep: a child cannot be a parent itself.
    auto grandchild = add_child(child.connection_id, "audio");
    EXPECT_EQ(grandchild.error(), "Cannot create children of child connections");
    EXPECT_EQ(add_child("p", "video").error(), "Child preset not found");
    EXPECT_EQ(add_child("nobody", "audio").error(), "Parent connection not found");
}

TEST_F(RoutingAndChildren, HigherPriorityAudioChildTakesTheSttDefaultFromItsSibling) {
    catalog = {conn("p", {Capability::Llm, Capability::Stt})};
    auto transcribe = add_child("p", "transcribe");
    ASSERT_TRUE(transcribe);
    auto audio = add_child("p", "audio");
    ASSERT_TRUE(audio);
    // The transcribe child got the default when it was made, and the audio child takes it over on
    // creation.
    EXPECT_EQ(settings.routing_defaults.default_stt_connection_id, audio->child.connection_id);
    EXPECT_EQ(audio->child.audio_mode, domain::ConnectionAudioMode::Transcribe);
    EXPECT_NE(audio->child.system_prompt, kDefaultConnectionSystemPrompt);
    // Looked up by id because adding the second child may have moved the first.
    EXPECT_TRUE(find_connection_by_id(catalog, transcribe->child.connection_id)->default_for.empty());
}

TEST_F(RoutingAndChildren, ChildWhoseNameWouldBeTooLongIsRefusedAndNothingIsAdded) {
    auto parent = conn("p", {Capability::Llm});
    // 195 bytes plus 21 for the spaces, the three-byte dash and "Transcribe Model" make 216, which
    // is over the limit of 200.
    parent.display_name = std::string(195, 'n');
    catalog = {parent};
    auto made = add_child("p", "transcribe");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "display_name exceeds maximum length (200 characters)");
    EXPECT_EQ(catalog.size(), 1u);
}

TEST_F(RoutingAndChildren, AutoEnableSwitchesWaitingActionsOnOnce) {
    domain::ActionDefinition speak;
    speak.id = "speak";
    speak.auto_enable_on_first_tts = true;
    speak.hidden = true;
    speak.audio_gen_config = domain::AudioGenConfig{};
    domain::ActionDefinition effects = speak;
    effects.id = "fx";
    // Differs from speak in the generation type alone, which is enough to keep it from being
    // switched on for Tts.
    effects.audio_gen_config->generation_type = domain::AudioGenerationType::SoundEffects;
    actions.actions = {speak, effects};
    auto voice = auto_enable_actions_for_capabilities({Capability::Tts}, actions);
    EXPECT_EQ(voice, std::vector<std::string>{"speak"});
    EXPECT_TRUE(actions.actions[0].enabled);
    EXPECT_FALSE(actions.actions[0].hidden);
    // The waiting flag is used up by the first call, so the second one returns an empty list and a
    // user's later choice is not overridden by it.
    EXPECT_FALSE(actions.actions[0].auto_enable_on_first_tts);
    EXPECT_TRUE(auto_enable_actions_for_capabilities({Capability::Tts}, actions).empty());
}

TEST_F(RoutingAndChildren, SetRoutingDefaultToNothingClearsEveryFlag) {
    catalog = {conn("a", {Capability::Llm}), conn("b", {Capability::Llm})};
    assign_capability_default(settings, catalog, "llm", std::string("b"));
    EXPECT_EQ(catalog[1].default_for, std::vector<Capability>{Capability::Llm});
    // Passing nullopt clears the id in the settings and the flag on the connection together.
    assign_capability_default(settings, catalog, "llm", std::nullopt);
    EXPECT_FALSE(settings.routing_defaults.default_llm_connection_id);
    EXPECT_TRUE(catalog[1].default_for.empty());
    // An unknown capability name sets no flag on the connection.
    assign_capability_default(settings, catalog, "telepathy", std::string("a"));
    EXPECT_TRUE(catalog[0].default_for.empty());
}

}  // namespace
}  // namespace qvx::application::connections
