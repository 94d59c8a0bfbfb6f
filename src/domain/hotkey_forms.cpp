#include "domain/hotkey_forms.hpp"

#include <algorithm>
#include <array>

namespace qvx::domain {

namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::vector<std::string> non_empty_parts(std::string_view text) {
    std::vector<std::string> parts;
    for (auto& p : parse_hotkey_list(text))
        if (!p.empty()) parts.push_back(std::move(p));
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '+';
        out += parts[i];
    }
    return out;
}

std::string modifiers_first(std::string_view text, const std::array<std::string_view, 4>& modifiers,
                            std::size_t modifier_count) {
    auto parts = non_empty_parts(text);
    if (parts.empty()) return std::string(text);
    std::vector<std::string> out;
    for (std::size_t m = 0; m < modifier_count; ++m)
        if (std::find(parts.begin(), parts.end(), modifiers[m]) != parts.end()) out.emplace_back(modifiers[m]);
    for (const auto& p : parts) {
        bool is_modifier = false;
        for (std::size_t m = 0; m < modifier_count; ++m) is_modifier = is_modifier || p == modifiers[m];
        if (!is_modifier) out.push_back(p);
    }
    return join(out);
}

}  // namespace

std::vector<std::string> parse_hotkey_list(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        pieces.emplace_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return pieces;
}

std::string canonicalize_hotkey(std::string_view text) {
    return modifiers_first(text, {"<cmd>", "<ctrl>", "<alt>", "<shift>"}, 4);
}

std::string canonicalize_mouse_trigger(std::string_view text) {
    return modifiers_first(text, {"ctrl", "alt", "shift", ""}, 3);
}

}  // namespace qvx::domain
