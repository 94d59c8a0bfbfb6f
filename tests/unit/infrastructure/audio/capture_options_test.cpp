// Capture options per scope: the action's, the prompt bar's and the chat's
// values over the global audio settings.
#include <gtest/gtest.h>

#include "infrastructure/audio/capture_options.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"

namespace qvx::infrastructure::audio {
namespace {

// Checks how the capture options for a recording are put together from the scope asked for and the
// settings behind it. The fixture holds a settings store and an action catalog, each behind its
// own lock; a test fills them first and then calls resolve, which hands both to
// resolve_capture_options. Values set on the scope win over the global ones, value by value, and a
// scope rate that can't be used gives way to the global rate. A second test takes the scope names
// to text and back.
struct OptionsFixture {
    Guarded<config::SettingsSchema> settings{"Settings lock poisoned: "};
    Guarded<catalogs::ActionCatalogStore> actions{"Action catalog lock poisoned: "};

    void add_action(std::string id, std::optional<domain::SttConfig> stt) {
        domain::ActionDefinition a;
        a.id = std::move(id);
        a.stt_config = std::move(stt);
        (*actions.lock())->actions.push_back(std::move(a));
    }
    // A failed resolve is reported here with its error text, and default options are returned so
    // that the test goes on to its comparison instead of reading a missing value.
    CaptureOptions resolve(RecordingScope scope, std::optional<std::string> id = std::nullopt) {
        auto options = resolve_capture_options(settings, &actions, scope, id);
        EXPECT_TRUE(options) << options.error();
        return options.value_or(CaptureOptions{});
    }
};

TEST(CaptureOptions, ScopeValuesOverTheGlobalOnes) {
    OptionsFixture f;
    {
        // The guard ends with this block, so the settings lock is free again before resolve hands
        // the same store on.
        auto s = f.settings.lock();
        (*s)->preferred_microphone_id = "pulse:usb";
        (*s)->audio.sample_rate = 32000;
        (*s)->audio.noise_suppression = true;
        (*s)->audio.auto_gain_control = true;
        (*s)->chat_noise_suppression = false;
        (*s)->chat_sample_rate = 44100;
        (*s)->promptbar_preferred_microphone_id = "";
        (*s)->promptbar_sample_rate = 48000;
    }
    domain::SttConfig empty_mic;
    empty_mic.preferred_microphone_id = "";
    empty_mic.sample_rate = 44100;
    f.add_action("a-empty", empty_mic);
    domain::SttConfig own;
    own.preferred_microphone_id = "pulse:vmic";
    own.sample_rate = 24000;
    // Noise suppression is left unset, so a-own takes the global true for it while its own false
    // wins for the gain.
    own.auto_gain_control = false;
    f.add_action("a-own", own);
    f.add_action("a-none", std::nullopt);

    struct Case {
        RecordingScope scope;
        std::optional<std::string> action;
        CaptureOptions expected;
    } cases[] = {
        {RecordingScope::global, std::nullopt, {"pulse:usb", 32000, true, true}},
        // An empty microphone is the default device even when the global setting names one;
        // 44100 is not a capture rate, so the global rate holds.
        {RecordingScope::action, "a-empty", {std::nullopt, 32000, true, true}},
        {RecordingScope::action, "a-own", {"pulse:vmic", 24000, true, false}},
        {RecordingScope::action, "a-none", {"pulse:usb", 32000, true, true}},
        {RecordingScope::action, "missing", {"pulse:usb", 32000, true, true}},
        {RecordingScope::chat, std::nullopt, {"pulse:usb", 32000, false, true}},
        {RecordingScope::promptbar, std::nullopt, {std::nullopt, 48000, true, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.resolve(c.scope, c.action), c.expected) << recording_scope_name(c.scope) << " " << c.action.value_or("-");
    (*f.settings.lock())->audio.sample_rate = 44100;
    // With the global rate itself at 44100 there is nothing usable left to inherit, and the result
    // is 16000.
    EXPECT_EQ(f.resolve(RecordingScope::global).sample_rate, 16000u);
}

TEST(CaptureOptions, ScopeNames) {
    for (auto scope : {RecordingScope::action, RecordingScope::promptbar, RecordingScope::chat, RecordingScope::global})
        EXPECT_EQ(parse_recording_scope(recording_scope_name(scope)), scope);
    // Names are matched with their letter case.
    EXPECT_EQ(parse_recording_scope("Chat"), std::nullopt);
}

}  // namespace
}  // namespace qvx::infrastructure::audio
