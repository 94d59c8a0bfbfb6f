#pragma once
// Free alternatives for a conflicting hotkey, and free suggestions for an empty one.
#include <set>
#include <string>
#include <vector>

#include "application/hotkey_conflicts/conflict_rules.hpp"

namespace qvx::application::hotkey_conflicts {

// Ordered, unfiltered candidates: same key with other modifiers, interleaved with
// same modifiers on other keys.
std::vector<domain::ParsedHotkey> suggest_alternative_hotkeys(const domain::ParsedHotkey& hotkey);
// Ctrl+Alt+Shift with the preferred keys first, then the other letters, then the digits.
std::vector<domain::ParsedHotkey> free_suggestion_candidates();
// At most 3 canonical texts of candidates that nothing uses. A candidate without any
// modifier on a one-character key is never offered: it would swallow that key everywhere.
std::vector<std::string> filter_free_alternatives(const std::vector<domain::ParsedHotkey>& candidates,
                                                  const std::set<std::string>& in_use,
                                                  const EnvironmentSnapshot& snapshot,
                                                  const OsHotkeyEnvironment& env);

}  // namespace qvx::application::hotkey_conflicts
