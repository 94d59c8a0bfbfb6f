#pragma once
// The checks an action passes before it is stored: its id and name, its triggers in
// canonical form, its chain link against the stored actions (no link to itself, no
// cycle, no second action linking to the same follower, no follower that needs audio),
// and the release of hotkeys and mouse triggers that something else already holds.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "domain/action_definition.hpp"

namespace qvx::application::action_orchestrator {

inline constexpr std::size_t kMaxActions = 100;
inline constexpr std::size_t kMaxActionNameChars = 200;

// The command's action value as a record; the reader's message on failure.
Result<domain::ActionDefinition> parse_action_payload(const nlohmann::ordered_json& value);

// Letters and digits of any script, "-" and "_"; the empty id passes.
bool is_well_formed_action_id(std::string_view id);

// Checks the id and the name length (in characters), drops the chain link of an
// audio-input action and brings the hotkey and mouse trigger into canonical form.
Result<void> validate_action_fields(domain::ActionDefinition& action);

// A follower that exists and needs audio is refused; an unknown id passes.
Result<void> check_chain_target(std::string_view follower_id, const std::vector<domain::ActionDefinition>& stored);

// The action's link, if it has one, against the stored actions: no link to itself,
// an acceptable follower, no cycle back to the action, no other action already linking
// to the same follower. The stored record of the action itself is never followed, so an
// update is judged by its new link.
Result<void> check_chain_link(const domain::ActionDefinition& action,
                              const std::vector<domain::ActionDefinition>& stored);

// Clears the action's hotkey (with its double-tap flag) and mouse trigger when another
// stored action or an application trigger holds the same one. Audio-input actions are
// left as they are.
void release_conflicting_triggers(domain::ActionDefinition& action,
                                  const std::vector<domain::ActionDefinition>& stored,
                                  const std::vector<std::string>& system_hotkeys,
                                  const std::vector<std::string>& system_mouse_triggers);

}  // namespace qvx::application::action_orchestrator
