#include <gtest/gtest.h>

#include "domain/hotkey_forms.hpp"

namespace qvx::domain {
namespace {

TEST(HotkeyForms, CanonicalHotkeyReordersBracketedModifiersOnly) {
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
    EXPECT_EQ(canonicalize_mouse_trigger("shift+ctrl+middle"), "ctrl+shift+middle");
    EXPECT_EQ(canonicalize_mouse_trigger("x1+alt+ctrl"), "ctrl+alt+x1");
    EXPECT_EQ(canonicalize_mouse_trigger("cmd+x1"), "cmd+x1");
}

}  // namespace
}  // namespace qvx::domain
