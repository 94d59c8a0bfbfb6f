/*
 * Checks how JSON becomes a SettingsSchema, including the exact error texts. Input text is parsed,
 * brought into value form and handed to deserialize_settings, which accepts a record either as an
 * object or as an array of its members in key order. The tests separate three situations that are
 * easy to mix up: a missing key, an explicit null and a value of the wrong kind. Reading does not
 * clamp, so out-of-range numbers pass through. The last test sends a written record back through
 * the reader.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/settings_read.hpp"
#include "config/settings_write.hpp"
#include "core/json/node.hpp"

namespace qvx::config {
namespace {

// The text must be valid JSON, so that a returned error comes from the settings reader and not
// from the parser. Going through the value form sorts the keys and leaves positions out of the
// messages.
Result<SettingsSchema> read_text(std::string_view text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << text << ": " << doc.error();
    return deserialize_settings(json::to_value_form(doc->root));
}

// The factory record in array form (null for members left out when absent),
// plus `extra` trailing elements.
std::string array_form(int extra) {
    nlohmann::ordered_json record = settings_to_ordered_json(default_settings());
    std::string out = "[";
    bool first = true;
    for (auto key : readable_settings_keys()) {
        out += first ? "" : ",";
        first = false;
        // A member the writer left out still needs a null in its place, or all later values would
        // shift to the wrong member.
        auto it = record.find(std::string(key));
        out += it == record.end() ? "null" : it->dump();
    }
    for (int i = 0; i < extra; ++i) out += ",null";
    return out + "]";
}

TEST(SettingsRead, ErrorTextsOfTheReader) {
    // Several cases sit right at a limit: 2147483648 is one above the i32 maximum and 4294967296
    // one above the u32 maximum. Whole floats such as 16000.0 and 1e2 are refused for integers as
    // well. The array with one extra element has 105 + 1 = 106 members. "chord" is another name
    // for "hotkey", so giving both reports a duplicate of hotkey.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"chat_sample_rate":16000.0})", "invalid type: floating point `16000.0`, expected u32"},
        {R"({"schema_version":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"app":null})", "invalid type: null, expected struct AppConfig"},
        {R"({"app":{"window_mode":"floating"}})",
         "unknown variant `floating`, expected one of `always_taskbar`, `always_tray`, `usually_tray`"},
        {array_form(1), "invalid length 106, expected fewer elements in array"},
        {R"({"default_action_prompt":null})", "invalid type: null, expected a string"},
        {R"({"pause_in_apps":null})", "invalid type: null, expected a sequence"},
        // The first wrong value in key order wins: hotkey_mode sorts before show_qp_audio.
        {R"({"show_qp_audio":1,"hotkey_mode":1})", "invalid type: integer `1`, expected string or map"},
        {R"("abc")", "invalid type: string \"abc\", expected struct SettingsSchema"},
        {"null", "invalid type: null, expected struct SettingsSchema"},
        {R"({"logging":null})", "invalid type: null, expected struct LoggingConfig"},
        {R"({"logging":[true,100,false,1]})", "invalid length 4, expected fewer elements in array"},
        {R"({"logging":{"max_lines":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"logging":{"max_lines":1e2}})", "invalid type: floating point `100.0`, expected u32"},
        {R"({"history":{"full_text_max_chars":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"app":{"ui_scale":null}})", "invalid type: null, expected f64"},
        {R"({"actions":{"main_trigger":{"hotkey":"a","chord":"b"}}})", "duplicate field `hotkey`"},
        {R"({"actions":{"main_trigger":null}})", "invalid type: null, expected struct MainTriggerConfig"},
        {R"({"privacy":[1]})", "invalid length 1, expected fewer elements in array"},
        {R"({"app":{"ui_opacity_mode":{"full":1}}})", "invalid type: integer `1`, expected unit"},
        {R"({"app":{"ui_opacity_mode":{}}})", "invalid value: map, expected map with a single key"},
        {R"({"app":{"ui_opacity_mode":"FULL"}})", "unknown variant `FULL`, expected `background` or `full`"},
        {R"({"app":{"ui_font":3}})", "invalid type: integer `3`, expected string or map"},
        {R"({"whisper_gpu_failed_variant":"tpu"})", "unknown variant `tpu`, expected one of `cpu`, `cuda`, `open_blas`"},
        {R"({"promptbar_clipboard_mode":"mix"})",
         "unknown variant `mix`, expected one of `include`, `include_swapped`, `merge`, `merge_swapped`, `exclude`, "
         "`forward`"},
        {R"({"stt_languages":[{"name":"English"}]})", "missing field `code`"},
        {R"({"stt_languages":[{"code":"en"}]})", "missing field `name`"},
        {R"({"stt_languages":[["en"]]})", "invalid length 1, expected struct SttLanguage with 2 elements"},
        {R"({"stt_languages":[["en","English","x"]]})", "invalid length 3, expected fewer elements in array"},
        {R"({"stt_languages":["en"]})", "invalid type: string \"en\", expected struct SttLanguage"},
        {R"({"stt_languages":null})", "invalid type: null, expected a sequence"},
    };
    for (const auto& [text, message] : cases) {
        auto r = read_text(text);
        ASSERT_FALSE(r) << text;
        // The whole message is compared, so a change in wording, quoting or the order of listed
        // variants fails here.
        EXPECT_EQ(r.error(), message) << text;
    }
}

TEST(SettingsRead, MissingKeysTakeDefaultsAndNullDiffersFromMissing) {
    // With no keys at all, each member shows the value the reader gives it when missing. That is
    // not always the factory value, as the show_edit_delete flag shows.
    auto empty = read_text("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->prompt_library_overlay_show_edit_delete);  // missing reads false
    EXPECT_TRUE(empty->curated_stt_languages.empty());
    EXPECT_EQ(empty->app.default_save_folder, desktop_folder_path());  // whole app section missing
    EXPECT_EQ(empty->prompt_library_hotkey, "<ctrl>+<shift>+<alt>+b");
    EXPECT_EQ(empty->repaste_mouse_trigger, "x1");
    EXPECT_EQ(empty->promptbar_execution_mode, HotkeyExecutionMode::Overlay);
    EXPECT_EQ(empty->stt_languages, domain::default_stt_languages());

    // A null clears an optional hotkey, while leaving the key out gives the built-in one, as the
    // empty document above does. Writing null is thus the way to store "no hotkey".
    auto nulls = read_text(R"({"app":{},"prompt_library_hotkey":null,"repaste_mouse_trigger":null,
                              "chat_sample_rate":null,"whisper_gpu_failed_variant":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->app.default_save_folder);  // present app without the key: none
    EXPECT_FALSE(nulls->prompt_library_hotkey);
    EXPECT_FALSE(nulls->repaste_mouse_trigger);
    EXPECT_FALSE(nulls->chat_sample_rate);

    // The full array carries the factory values, so the flag that reads false when missing is true
    // here.
    auto whole = read_text(array_form(0));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(whole->prompt_library_overlay_show_edit_delete);
    EXPECT_EQ(whole->repaste_hotkey, "<ctrl>+<shift>+<alt>+h");

    // A short top-level array is accepted: its single element fills schema_version and the
    // remaining members are treated as missing.
    auto arr = read_text("[1]");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->schema_version, 1);
    EXPECT_FALSE(arr->prompt_library_overlay_show_edit_delete);
}

TEST(SettingsRead, LenientEnumerationsAndAcceptedForms) {
    // Mixes wrong kinds, unknown names and alternative forms in one document, to show that the
    // lenient members do not stop the rest from being read.
    auto r = read_text(R"({
        "promptbar_execution_mode": 3,
        "promptbar_overlay_timer_style": "Bar",
        "promptbar_overlay_position": [1],
        "app": {"ui_theme_preset": "neon", "ui_font": {"geist": null}, "ui_opacity_mode": {"full": null},
                "ui_scale": 2, "ui_opacity": -0.5, "window_x": -8},
        "actions": {"main_trigger": {"chord": "<ctrl>+x", "second_v_timeout_ms": 5}},
        "logging": [false],
        "schema_version": -3,
        "stt_languages": [["en", "English"], {"name": "German", "code": "de"}],
        "curated_stt_languages": [{"code": "xx", "name": "X"}],
        "privacy": {"anything": {"deep": [1, 2]}},
        "not_a_key": {"nested": "ignored"}
    })");
    ASSERT_TRUE(r) << r.error();
    // The fallback for an unusable value differs from the one for a missing key: 3 gives Paste,
    // whereas the empty document gave Overlay.
    EXPECT_EQ(r->promptbar_execution_mode, HotkeyExecutionMode::Paste);
    EXPECT_EQ(r->promptbar_overlay_timer_style, TimerStyle::Countdown);
    EXPECT_EQ(r->promptbar_overlay_position, PromptbarOverlayPosition::Cursor);
    // An unknown preset name turns into Custom instead of failing the whole read, unlike an
    // unknown window_mode.
    EXPECT_EQ(r->app.ui_theme_preset, ThemePreset::Custom);
    // An enumeration may also be written as a map with the variant name as its single key and null
    // as the value.
    EXPECT_EQ(r->app.ui_font, UiFont::Geist);
    EXPECT_EQ(r->app.ui_opacity_mode, OpacityMode::Full);
    EXPECT_EQ(r->app.ui_scale, 2.0);
    EXPECT_EQ(r->app.ui_opacity, -0.5);  // no reader clamps
    EXPECT_EQ(r->app.window_x, -8);
    // "chord" fills hotkey when it is the only one of the two names present.
    EXPECT_EQ(r->actions.main_trigger.hotkey, "<ctrl>+x");
    EXPECT_EQ(r->actions.main_trigger.second_v_timeout_ms, 5u);
    EXPECT_FALSE(r->logging.enabled);
    // The one-element logging array sets only enabled; the line limit keeps its default.
    EXPECT_EQ(r->logging.max_lines, 2000u);
    EXPECT_EQ(r->schema_version, -3);
    ASSERT_EQ(r->stt_languages.size(), 2u);
    // Object members are matched by name, so giving the name before the code makes no difference.
    EXPECT_EQ(r->stt_languages[1], (SttLanguage{"de", "German"}));
    // The curated list is ignored even when the document supplies a well-formed one.
    EXPECT_TRUE(r->curated_stt_languages.empty());
}

TEST(SettingsRead, ValueFormRoundTripsThroughTheReader) {
    // The values below mostly fill optional members that the factory record leaves empty, because
    // a written form that omits them could not show whether they survive reading.
    SettingsSchema s = default_settings();
    s.app.window_x = -8;
    s.app.skipped_update_version = "1.2.3";
    s.app.ui_card_color = "#111111";
    s.actions.main_trigger.mouse_trigger = "ctrl+middle";
    s.routing_defaults.default_llm_connection_id = "conn-1";
    s.audio.stt_fallback_retry_count = 2;
    s.chat_hotkey = "<ctrl>+k";
    s.chat_sample_rate = 48000;
    s.pause_in_apps = {"game.exe"};
    s.hotkey_mode = HotkeyMode::ConsumeGrab;
    s.promptbar_clipboard_mode = ClipboardMode::Forward;
    s.whisper_gpu_failed_variant = WhisperServerVariant::OpenBlas;
    s.stt_output_language = "";
    auto value = settings_to_json_value(s);
    ASSERT_TRUE(value);
    auto back = deserialize_settings(json::from_nlohmann(*value));
    ASSERT_TRUE(back) << back.error();
    // The reader does not take this list from the document, so it is put back by hand; otherwise
    // the comparison would fail on it alone.
    back->curated_stt_languages = s.curated_stt_languages;
    EXPECT_EQ(*settings_to_json_value(*back), *value);
}

}  // namespace
}  // namespace qvx::config
