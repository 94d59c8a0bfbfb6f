#pragma once
// The 27 built-in quick prompts, in their fixed order. The texts do not depend on
// the interface language.
#include <string_view>
#include <vector>

#include "domain/quick_prompt.hpp"

namespace qvx::infrastructure::catalogs {

// is_default true, "fill" on the left and "execute_copy" on the right.
domain::QuickPromptDefinition make_builtin_quick_prompt(std::string_view id, std::string_view label,
                                                        std::string_view description, std::string_view prompt_text,
                                                        bool enabled, domain::QuickPromptContentType content_type);

// Fresh copies of every built-in, in order.
std::vector<domain::QuickPromptDefinition> default_quick_prompts();

}  // namespace qvx::infrastructure::catalogs
