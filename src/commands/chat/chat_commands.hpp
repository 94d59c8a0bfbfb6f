#pragma once
// The chat view's commands: list, open, create, rename, configure and delete stored
// conversations, mark sends in flight, and send a message with the whole
// conversation to its connection.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "domain/chat_records.hpp"
#include "state/app_state.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::chat {

// The system prompt of conversations the regex wizard opens.
extern const char* const kRegexWizardSystemPrompt;

// The longest message, in Unicode scalar values.
inline constexpr std::size_t kChatMessageMaxChars = 100000;

struct ChatSendRequest {
    std::string conversation_id;
    std::string content;
    std::optional<std::string> image_base64;  // bare Base64 of one image file
    std::optional<std::string> attached_text;
};

// Sends one user message with the conversation before it; stores the message and the
// reply and returns the reply. The send is counted as pending while it runs.
Result<domain::ChatMessage> send_chat_message_body(const state::AppState& state, const ChatSendRequest& request);

nlohmann::ordered_json chat_conversation_reply(const domain::ChatConversation& conversation);

void register_chat_commands(CommandTable& table);

}  // namespace qvx::commands::chat
