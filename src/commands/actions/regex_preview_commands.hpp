#pragma once
// preview_regex_transform: the action editor's try-out of a regular-expression
// replacement, the same one a local_transform action runs.
#include "commands/command.hpp"

namespace qvx::commands::actions {

inline constexpr std::size_t kMaxPreviewInputBytes = 600000;

// The reply value (the replaced text) or the error text.
tl::expected<std::string, std::string> preview_regex_transform(const std::string& pattern,
                                                               const std::string& replacement,
                                                               const std::string& test_input);

void register_regex_preview_commands(CommandTable& table);

}  // namespace qvx::commands::actions
