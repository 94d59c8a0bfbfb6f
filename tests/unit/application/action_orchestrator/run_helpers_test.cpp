/*
 * Pins down the small decisions taken around a run: whether a dictation blocks it, whether its
 * chain reaches an AI step, what format some audio has and which speech options apply. The helpers
 * are called directly with hand-built values, with no run started. The chain test edits one shared
 * catalog in stages, so its later checks depend on the earlier assignments.
 */
#include <gtest/gtest.h>

#include "application/action_orchestrator/run_helpers.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::application::action_orchestrator {
namespace {

// Builds a step of a chain; next names the id of the following step, and nullopt ends the chain.
domain::ActionDefinition step(std::string id, domain::ActionMode mode, std::optional<std::string> next,
                              bool enabled = true) {
    domain::ActionDefinition a;
    a.id = std::move(id);
    a.mode = mode;
    a.enabled = enabled;
    a.chained_action_id = std::move(next);
    return a;
}

TEST(RunHelpers, RefusalWhileADictationOrAnotherAiRunIsGoingOn) {
    // The expected messages are English, so the locale is fixed first.
    test::EnglishLocaleGuard english;
    HotkeyRunState recording{true, true, false};
    HotkeyRunState processing{false, false, true};
    EXPECT_EQ(refuse_ai_run_during_dictation(recording, true)->message, "Finish the dictation first.");
    EXPECT_EQ(refuse_ai_run_during_dictation(processing, true)->message,
              "Wait until the running action has finished.");
    // There is no refusal when the second argument is false, or when no run state exists.
    EXPECT_FALSE(refuse_ai_run_during_dictation(recording, false));
    EXPECT_FALSE(refuse_ai_run_during_dictation(std::nullopt, true));
    // Both refusals carry the same kind although their messages differ.
    EXPECT_EQ(refuse_ai_run_during_dictation(processing, true)->kind, ActionNoticeKind::DictationRunning);
}

TEST(RunHelpers, ChainHasAiStep) {
    using domain::ActionMode;
    Guarded<infrastructure::catalogs::ActionCatalogStore> catalog("Action catalog lock poisoned: ");
    // The walk goes a, b, c: the disabled b does not stop it, so the AI step c is found.
    auto start = step("a", ActionMode::LocalTransform, "b");
    (*catalog.lock())->actions = {start, step("b", ActionMode::LocalTransform, "c", false),
                                  step("c", ActionMode::AiTransform, std::nullopt)};
    EXPECT_TRUE(chain_has_ai_step(start, catalog));
    auto stt = step("c", ActionMode::AiTransform, std::nullopt);
    // An AiTransform step that requires Stt does not count as an AI step here.
    stt.capability_requirements = {{domain::Capability::Stt, 0}};
    (*catalog.lock())->actions[2] = stt;
    EXPECT_FALSE(chain_has_ai_step(start, catalog));
    (*catalog.lock())->actions = {start, step("b", ActionMode::LocalTransform, "a")};  // a cycle
    EXPECT_FALSE(chain_has_ai_step(start, catalog));
}

TEST(RunHelpers, SmallRules) {
    for (auto code : {"en", "yue"}) EXPECT_TRUE(is_language_code(code));
    // One case for each way to fail: capitals, one letter, four letters and a digit.
    for (auto code : {"EN", "e", "engl", "e1"}) EXPECT_FALSE(is_language_code(code));
    // A first byte of 0xFF is not enough for mp3; this pair gives "wav", the same answer as a real
    // RIFF/WAVE header.
    EXPECT_EQ(detect_audio_format(std::string("\xFF\xE0", 2)), "wav");
    EXPECT_EQ(detect_audio_format(std::string("\xFF\xFB", 2)), "mp3");
    EXPECT_EQ(detect_audio_format("OggS...."), "ogg");
    // The ftyp mark is found after four leading bytes, whatever they hold.
    EXPECT_EQ(detect_audio_format("....ftypM4A "), "m4a");
    EXPECT_EQ(detect_audio_format("RIFF....WAVE"), "wav");

    config::SettingsSchema settings;
    domain::ActionDefinition action;
    action.stt_config = domain::SttConfig{};
    // "all" means no fixed input language, so that option stays unset while the output language
    // and the action's own retry count of 7 pass through.
    action.stt_config->selected_input_language = "all";
    action.stt_config->stt_output_language = "de";
    action.stt_config->stt_retry_count = 7;
    auto options = build_stt_run_options(settings, false, &action, "");
    EXPECT_FALSE(options.input_language);
    EXPECT_EQ(options.output_language, "de");
    EXPECT_EQ(options.retry_count, 7u);
    // Input and output are now both "de", so the output language is dropped.
    action.stt_config->selected_input_language = "de";
    EXPECT_FALSE(build_stt_run_options(settings, false, &action, "").output_language);
    settings.chat_stt_retry_count = 1;
    // Without an action the retry count comes from the settings, and the trigger id decides which:
    // the chat value for the chat trigger, the audio value otherwise.
    EXPECT_EQ(build_stt_run_options(settings, false, nullptr, kChatSttTriggerId).retry_count, 1u);
    EXPECT_EQ(build_stt_run_options(settings, false, nullptr, "other").retry_count, settings.audio.stt_retry_count);
}

}  // namespace
}  // namespace qvx::application::action_orchestrator
