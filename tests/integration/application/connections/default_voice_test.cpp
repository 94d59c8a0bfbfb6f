// Speech actions that a new connection switches on get the provider's default voice.
#include <gtest/gtest.h>

#include "integration/application/connections/connection_harness.hpp"
#include "support/log_capture.hpp"

namespace qvx::testing {
namespace {

using json = nlohmann::ordered_json;

// Checks that creating a speech connection enables waiting speech actions and fills in a default
// voice, and that a failed or empty lookup leaves them without one. speech_action builds a hidden
// action carrying the auto-enable flag, and the fixture puts a text-to-speech one and a
// sound-effects one in the harness catalog before each test. Tests then go through the create
// command or call populate_default_voice directly, and read the outcome back through action(). The
// resolver that supplies voices is installed by a free function outside the harness, so it must be
// set before the call that needs it.
domain::ActionDefinition speech_action(const std::string& id, domain::AudioGenerationType type) {
    domain::ActionDefinition a;
    a.id = id;
    a.name = id;
    a.mode = domain::ActionMode::AudioGeneration;
    a.auto_enable_on_first_tts = true;
    a.hidden = true;
    domain::AudioGenConfig config;
    config.generation_type = type;
    a.audio_gen_config = config;
    return a;
}

struct DefaultVoice : ::testing::Test {
    ConnectionHarness h;
    std::vector<std::string> resolved;

    void SetUp() override {
        auto actions = h.state->action_catalog->lock();
        (*actions)->actions = {speech_action("speak", domain::AudioGenerationType::TextToSpeech),
                               speech_action("effects", domain::AudioGenerationType::SoundEffects)};
    }
    // The first test's resolver captures the fixture by reference to fill resolved, so it must be
    // gone before the fixture is destroyed.
    void TearDown() override { commands::connections::set_audio_gen_provider_resolver({}); }

    json tts(const std::string& id) {
        return json{{"connection_id", id}, {"display_name", id}, {"provider_id", "elevenlabs"},
                    {"capabilities", {"tts"}}, {"model_id", "eleven_multilingual_v2"}};
    }
    domain::ActionDefinition action(const std::string& id) {
        // The copy is made while the catalog is still locked, so callers can read it afterwards.
        // The id must be in the catalog, as the result is dereferenced at once.
        return *infrastructure::catalogs::find_action(**h.state->action_catalog->lock(), id);
    }
};

TEST_F(DefaultVoice, TheFirstSpeechConnectionGivesEnabledSpeechActionsAVoice) {
    commands::connections::set_audio_gen_provider_resolver(
        [&](const state::AppState&, const std::string& id) -> Result<commands::connections::DefaultVoiceLookup> {
            resolved.push_back(id);
            return commands::connections::DefaultVoiceLookup([] { return Result<std::optional<std::string>>(std::string("v-1")); });
        });
    h.create(tts("voices"));
    EXPECT_EQ(resolved, std::vector<std::string>{"voices"});
    EXPECT_EQ(action("speak").audio_gen_config->voice_id, "v-1");
    EXPECT_TRUE(action("speak").enabled);
    EXPECT_FALSE(action("effects").audio_gen_config->voice_id);  // sound effects use no voice
    EXPECT_TRUE(action("effects").enabled);
    // Reads the saved file too, so a voice set only in memory would fail here.
    auto saved = read_file(h.dir / "actions.json");
    EXPECT_NE(saved.find("\"voice_id\": \"v-1\""), std::string::npos) << saved;

    // The flag fired once: a second speech connection asks for no voice.
    h.create(tts("more"));
    EXPECT_EQ(resolved.size(), 1u);
}

TEST_F(DefaultVoice, FailuresAreLoggedAndTheActionKeepsNoVoice) {
    LogCapture log;
    h.create(tts("no-resolver"));  // nothing installed: the provider cannot list voices
    EXPECT_TRUE(log.contains("populate_default_voice: failed to build provider config: "));
    EXPECT_FALSE(action("speak").audio_gen_config->voice_id);

    auto voice_action = [&](std::string id) {
        auto a = speech_action(std::move(id), domain::AudioGenerationType::TextToSpeech);
        a.enabled = true;
        return a;
    };
    (**h.state->action_catalog->lock()).actions.push_back(voice_action("later"));
    // This resolver succeeds but the lookup it returns fails. With no resolver, as above, things
    // stop one step earlier, hence the different log text.
    commands::connections::set_audio_gen_provider_resolver([](const state::AppState&, const std::string&) {
        return Result<commands::connections::DefaultVoiceLookup>(commands::connections::DefaultVoiceLookup(
            [] { return Result<std::optional<std::string>>(fail("HTTP 401")); }));
    });
    commands::connections::populate_default_voice(*h.state, "no-resolver", {"later"});
    EXPECT_TRUE(log.contains("populate_default_voice: failed to fetch voices: HTTP 401"));

    // An empty voice list, an unknown action and a voice already set change nothing.
    commands::connections::set_audio_gen_provider_resolver([](const state::AppState&, const std::string&) {
        // A nullopt inside a successful Result means there is no voice to offer, which is not an
        // error.
        return Result<commands::connections::DefaultVoiceLookup>(
            commands::connections::DefaultVoiceLookup([] { return Result<std::optional<std::string>>(std::nullopt); }));
    });
    commands::connections::populate_default_voice(*h.state, "no-resolver", {"later", "missing"});
    EXPECT_FALSE(action("later").audio_gen_config->voice_id);
    {
        // The block releases the catalog lock before action() takes it again below. back() is the
        // "later" action because it was pushed last.
        auto actions = h.state->action_catalog->lock();
        auto& later = (*actions)->actions.back();
        later.audio_gen_config->voice_id = "chosen";
    }
    commands::connections::set_audio_gen_provider_resolver([](const state::AppState&, const std::string&) {
        return Result<commands::connections::DefaultVoiceLookup>(
            commands::connections::DefaultVoiceLookup([] { return Result<std::optional<std::string>>(std::string("v-2")); }));
    });
    // The lookup now offers v-2, so "chosen" surviving shows that an existing voice wins.
    commands::connections::populate_default_voice(*h.state, "no-resolver", {"later", "missing"});
    EXPECT_EQ(action("later").audio_gen_config->voice_id, "chosen");
}

}  // namespace
}  // namespace qvx::testing
