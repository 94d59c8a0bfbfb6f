#pragma once
// Handing a finished result over to a new chat conversation (the result chat): the
// connection the chat talks to, the system prompt it starts with, and the
// conversation made of the input and the result.
#include <optional>
#include <string>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "domain/connection_definition.hpp"
#include "state/app_state.hpp"

namespace qvx::application::delivery {

// chat_llm_connection_id when set, else default_llm_connection_id, else none.
std::optional<std::string> chat_default_connection_id(const config::SettingsSchema& settings);
// chat_stt_connection_id when set, else default_stt_connection_id, else none.
std::optional<std::string> chat_default_stt_connection_id(const config::SettingsSchema& settings);

// The first connection with exactly that id.
const domain::ConnectionDefinition* find_connection_by_id(const domain::ConnectionCatalog& catalog,
                                                          const std::string& id);

// The preferred id when it names an LLM connection, else the chat default, else the
// preferred id unchanged, else "".
std::string resolve_chat_connection_id(const state::AppState& state, const std::optional<std::string>& preferred);

// The connection's chat system prompt, else its general one; none when it is not found.
std::optional<std::string> chat_system_prompt_of_connection(const state::AppState& state, const std::string& id);

// A new conversation: the input (or the placeholder when it is blank) as the user's
// message and the result as the answer; earlier empty conversations nobody configured
// or waits on are cleared first. Returns the new conversation's id.
Result<std::string> create_result_chat_conversation(const state::AppState& state, const std::string& connection_id,
                                                    const std::optional<std::string>& system_prompt,
                                                    const std::string& input_text, const std::string& result_text);

}  // namespace qvx::application::delivery
