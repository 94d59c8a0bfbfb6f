#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qvx::domain {

std::vector<std::string> parse_hotkey_list(std::string_view text);
std::string canonicalize_hotkey(std::string_view text);
std::string canonicalize_mouse_trigger(std::string_view text);

}  // namespace qvx::domain
