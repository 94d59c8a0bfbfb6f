/*
 * Checks the text forms of hotkeys at three levels. canonicalize_hotkey and
 * canonicalize_mouse_trigger only rearrange parts, while parse_hotkey_string validates against the
 * key table and format_hotkey writes the result in one spelling. canonical_hotkey_form joins the
 * two: it agrees with parsing and formatting for a valid text and falls back to rearranging for an
 * invalid one. build_hotkey_binding turns a valid text into a key with modifier bits.
 */
#include <gtest/gtest.h>

#include "domain/hotkey_forms.hpp"

namespace qvx::domain {
namespace {

TEST(HotkeyForms, CanonicalHotkeyReordersBracketedModifiersOnly) {
    // Bracketed modifiers move to the front in a fixed order and repeats are dropped, but repeated
    // keys stay, as in a+a. Modifiers are recognised without regard to case yet keep their
    // spelling, so <Shift> is sorted but not lowercased. Bare words such as ctrl count as ordinary
    // parts, and a text of only blanks or a lone plus comes back as it was.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<ctrl>+<shift>+<alt>+k", "<ctrl>+<alt>+<shift>+k"},
        {"<shift>+<ctrl>+x", "<ctrl>+<shift>+x"},
        {"x+<ctrl>", "<ctrl>+x"},
        {"<ctrl>+<ctrl>+x", "<ctrl>+x"},
        {" <shift> + a ", "<shift>+a"},
        {"a+a", "a+a"},
        {"<Shift>+<ctrl>+x", "<ctrl>+<Shift>+x"},
        {"<alt>+<cmd>+<space>", "<cmd>+<alt>+<space>"},
        {"   ", "   "},
        {"+", "+"},
        {"ctrl+foo", "ctrl+foo"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(canonicalize_hotkey(in), out) << in;
}

TEST(HotkeyForms, CanonicalMouseTrigger) {
    // Mouse triggers name their modifiers without brackets, and the button goes last wherever it
    // stood.
    EXPECT_EQ(canonicalize_mouse_trigger("shift+ctrl+middle"), "ctrl+shift+middle");
    EXPECT_EQ(canonicalize_mouse_trigger("x1+alt+ctrl"), "ctrl+alt+x1");
    EXPECT_EQ(canonicalize_mouse_trigger("cmd+x1"), "cmd+x1");
}


TEST(HotkeyForms, ParsesAndFormatsTheCanonicalText) {
    // Parsing accepts bare or bracketed names in any case, and several words for one modifier:
    // win, super, meta and command all become <cmd>. On output single characters stay bare and
    // named keys get brackets.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ctrl + Shift + Alt + V", "<ctrl>+<alt>+<shift>+v"},
        {"<ctrl>+<shift>+<alt>+v", "<ctrl>+<alt>+<shift>+v"},
        {"<win>+e", "<cmd>+e"},
        {"super+e", "<cmd>+e"},
        {"meta+E", "<cmd>+e"},
        {"command+e", "<cmd>+e"},
        {"option+x", "<alt>+x"},
        {"ctrl+Return", "<ctrl>+<enter>"},
        {"ctrl+<escape>", "<ctrl>+<esc>"},
        {"ctrl+PageDown", "<ctrl>+<page_down>"},
        {"ctrl+printscreen", "<ctrl>+<print_screen>"},
        {"v", "v"},
        {"<ctrl>+<ctrl>+v", "<ctrl>+v"},
        {"alt+space", "<alt>+<space>"},
        {"shift+cmd+/", "<cmd>+<shift>+/"},
        {"ctrl+F6", "<ctrl>+<f6>"},
        {"ctrl+f24", "<ctrl>+<f24>"},
    };
    for (const auto& [in, out] : cases) {
        auto parsed = parse_hotkey_string(in);
        ASSERT_TRUE(parsed) << in;
        EXPECT_EQ(format_hotkey(*parsed), out) << in;
        EXPECT_EQ(canonical_hotkey_form(in), out) << in;
    }
    auto parsed = parse_hotkey_string("Ctrl + Shift + Alt + V");
    EXPECT_EQ(*parsed, (ParsedHotkey{"v", true, true, true, false}));
}

TEST(HotkeyForms, RejectsWhatIsNoHotkey) {
    // A hotkey needs exactly one known key: none, two, an empty part between plus signs or an
    // unclosed bracket is refused. The plus sign separates parts.
    for (const char* text : {"", "ctrl+", "+v", "ctrl++v", "<ctrl>+<shift>", "ctrl+a+b", "ctrl+foo", "<ctrl", "<>",
                             "ctrl+plus", "ctrl+kp_1"})
        EXPECT_FALSE(parse_hotkey_string(text)) << text;
    // An invalid text keeps its shape; the bare word ctrl is no bracketed modifier.
    EXPECT_EQ(canonical_hotkey_form(" ctrl+foo "), "ctrl+foo");
    EXPECT_EQ(canonical_hotkey_form(" <shift>+<ctrl>+foo "), "<ctrl>+<shift>+foo");
}

TEST(HotkeyForms, KeyTableAndAliases) {
    const auto& table = key_name_table();
    // The table is laid out in runs: 26 letters, then ten digits from index 26, then f1 at 36. f24
    // is 23 places after f1, so index 59 holds 0x70 + 23 = 0x87. Inserting an entry before these
    // would shift the indexes.
    EXPECT_EQ(table.front().name, "a");
    EXPECT_EQ(table[26].name, "0");
    EXPECT_EQ(table[36].name, "f1");
    EXPECT_EQ(table[36].virtual_key, 0x70);
    EXPECT_EQ(table[59].virtual_key, 0x87);  // f24
    EXPECT_EQ(table.back().name, "/");
    EXPECT_EQ(table.back().virtual_key, 0xBF);
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Return", "enter"}, {"<ESCAPE>", "esc"}, {" pageup ", "page_up"}, {"PageDown", "page_down"},
        {"PrintScreen", "print_screen"}, {"=", "="}, {"+", std::nullopt}, {"<v", std::nullopt}, {"f25", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lookup_key_name(in), out) << in;
}

TEST(HotkeyForms, BuildsBindingsWithTheirModifierSet) {
    auto binding = build_hotkey_binding("Shift+Ctrl+K", "a1", true);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->trigger_id, "a1");
    EXPECT_EQ(binding->key, "k");
    // The modifiers are one bit each and combined with or, so their order in the text has no
    // effect.
    EXPECT_EQ(binding->modifiers, platform::kModCtrl | platform::kModShift);
    EXPECT_TRUE(binding->double_tap);
    EXPECT_FALSE(build_hotkey_binding("ctrl+", "a1", false));
}

}  // namespace
}  // namespace qvx::domain
