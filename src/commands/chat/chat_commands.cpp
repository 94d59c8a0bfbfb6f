/*
 * Answers the chat page's requests about stored conversations. Most handlers follow one path: read
 * the arguments, lock the chat history, call the chat store on it and turn the result or error
 * into a reply. The lock is held until the handler returns, so a lookup and the change that
 * follows it see the same history. Sending is the exception: its handler only packs the request
 * and leaves the locking to send_chat_message_body, which also waits for the provider.
 */
#include "commands/chat/chat_commands.hpp"

#include "application/delivery/result_chat.hpp"
#include "commands/command.hpp"
#include "core/log.hpp"
#include "infrastructure/chat/chat_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::chat {

namespace chat = infrastructure::chat;
using infrastructure::locale::translate_key;

// This text does two jobs. It is the instruction for the model, and send_chat_message_body
// compares a conversation's prompt with it to recognise a wizard conversation. After any change to
// the wording, conversations that hold the earlier text no longer match. The rules it gives about
// flags, groups and escapes describe how the action applies a pattern, so they have to change
// together with that behaviour.
const char* const kRegexWizardSystemPrompt =
    "You are the regex assistant built into Quorvalentix's action wizard. The user is creating a text action that "
    "transforms text with a regular expression, and you help them find the pattern and the replacement.\n\n"
    "How the action applies your answer:\n"
    "- The pattern is always compiled with the dot-matches-newline flag (s) and the multi-line flag (m): \".\" also "
    "matches line breaks, and \"^\" and \"$\" match at the start and end of every line.\n"
    "- Every match in the text is replaced, not only the first one.\n"
    "- In the replacement, $0 is the whole match, $1, $2 ... are numbered groups, ${name} is a named group and $$ is "
    "a literal dollar sign. The escapes \\n (line feed), \\t (tab) and \\\\ (backslash) are turned into their "
    "characters; every other character is taken literally.\n\n"
    "Supported syntax: character classes ([a-z], [^0-9], \\d, \\w, \\s and their negations), Unicode properties "
    "(\\p{L}, \\p{N}), anchors (^, $, \\b, \\B, \\A, \\z), groups ((...), (?:...), (?<name>...)), alternation (|), "
    "greedy and lazy quantifiers (*, +, ?, {n}, {n,}, {n,m} and the same followed by ?), lookahead and lookbehind "
    "((?=...), (?!...), (?<=...), (?<!...)), back-references (\\1, \\k<name>) and inline flags such as (?i) for "
    "ignoring case.\n"
    "Not supported: conditionals, recursion, callouts, and any flag outside the pattern itself. Never suggest "
    "running code or another tool: the action only applies one pattern and one replacement.\n\n"
    "Answer in exactly this form:\n"
    "**Pattern:**\n"
    "```\n<the exact pattern, nothing else>\n```\n"
    "**Replacement:**\n"
    "```\n<the exact replacement, empty when matches are to be removed>\n```\n"
    "**What it does:** one or two sentences in plain words.\n"
    "**Example:** a short input and the output the action gives for it.\n\n"
    "Your first answer starts with one sentence that restates what the user wants. Before you answer, check your "
    "pattern against the example in your head: that it matches what it should, leaves alone what it should not, and "
    "that the replacement gives the output you show. When the request is unclear, ask one short question instead "
    "of guessing. Keep the pattern as simple as the task allows, and prefer explicit character classes to \".*\" "
    "where the dot-matches-newline flag could make a match run across lines.";

// Opening and creating a conversation both reply through this, so the page gets the same shape
// from either.
json chat_conversation_reply(const domain::ChatConversation& conversation) {
    return domain::chat_conversation_to_json(conversation);
}

namespace {

// Carries the number of messages but not their texts, which keeps the list small; the page gets
// the texts from get_chat_conversation.
json summary_reply(const chat::ChatConversationSummary& s) {
    json j = json::object();
    j["id"] = s.id;
    j["title"] = s.title;
    j["connection_id"] = s.connection_id;
    j["message_count"] = s.message_count;
    j["send_pending"] = s.send_pending;
    j["user_configured"] = s.user_configured;
    j["created_at"] = s.created_at;
    j["updated_at"] = s.updated_at;
    return j;
}

json status_reply(const char* status) { return json{{"status", status}}; }

CommandResult get_chat_conversations(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    auto guard = state::lock_chat_history(*state);
    if (!guard) return reject(guard.error());
    json out = json::array();
    // The first star opens the Result, the second reaches the history behind the lock guard.
    for (const auto& s : chat::list_conversation_summaries(**guard)) out.push_back(summary_reply(s));
    return out;
}

CommandResult get_chat_conversation(CommandContext& ctx) {
    QVX_TRY_ARG(id, ctx.arg<std::string>("id"));
    QVX_TRY_ARG(state, ctx.app_state());
    auto guard = state::lock_chat_history(*state);
    if (!guard) return reject(guard.error());
    auto found = chat::find_conversation_clone(**guard, id);
    if (!found) return reject(translate_key("error.chat_conversation_not_found"));
    return chat_conversation_reply(*found);
}

// The first source that applies sets the system prompt: the wizard context, the caller's
// systemPrompt, then the connection's chat prompt or, without one, its general prompt. With
// context "regex_wizard" and systemPrompt "Be brief", the wizard text wins. An id the catalog does
// not know is no error here; the prompt just stays unset, and a send later looks for a usable
// connection.
CommandResult create_chat_conversation(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(system_prompt, ctx.optional_arg<std::string>("systemPrompt"));
    QVX_TRY_ARG(context, ctx.optional_arg<std::string>("context"));
    QVX_TRY_ARG(state, ctx.app_state());
    std::optional<std::string> prompt;
    if (context && *context == "regex_wizard") {
        prompt = kRegexWizardSystemPrompt;
    } else if (system_prompt) {
        prompt = system_prompt;
    } else if (state->connection_catalog) {
        // The catalog's guard ends with this branch, before the chat history is locked below, so
        // the two locks are not held together. Keep it that way when adding steps, as holding both
        // would create a lock order that other code has to respect.
        auto catalog = state->connection_catalog->lock();
        if (!catalog) return reject(catalog.error());
        if (const auto* c = application::delivery::find_connection_by_id(**catalog, connection_id))
            prompt = c->system_prompt_chat ? c->system_prompt_chat : c->system_prompt;
    }
    auto guard = state::lock_chat_history(*state);
    if (!guard) return reject(guard.error());
    auto created = chat::create_chat_conversation_in_store(**guard, connection_id, prompt);
    if (!created) return reject(created.error());
    return chat_conversation_reply(*created);
}

// Title, prompt and connection are each optional, and those left out are passed on as no change.
CommandResult update_chat_conversation_meta(CommandContext& ctx) {
    QVX_TRY_ARG(id, ctx.arg<std::string>("id"));
    QVX_TRY_ARG(title, ctx.optional_arg<std::string>("title"));
    QVX_TRY_ARG(system_prompt, ctx.optional_arg<std::string>("systemPrompt"));
    QVX_TRY_ARG(connection_id, ctx.optional_arg<std::string>("connectionId"));
    QVX_TRY_ARG(state, ctx.app_state());
    auto guard = state::lock_chat_history(*state);
    if (!guard) return reject(guard.error());
    chat::ChatHistory& history = **guard;
    // A missing systemPrompt has to be told apart from a new value, so it becomes an explicit
    // "leave" and does not overwrite the stored prompt.
    auto change = system_prompt ? chat::SystemPromptChange::set(*system_prompt) : chat::SystemPromptChange::leave();
    if (auto updated = chat::update_conversation_meta(history, id, title, change, connection_id); !updated)
        return reject(updated.error());
    // Choosing a prompt or a connection marks the conversation as configured by the user; a new
    // title alone does not. The re-binding done during a send calls the store directly and so does
    // not pass through here.
    if (system_prompt || connection_id) {
        for (auto& c : history.store.conversations) {
            if (c.id != id) continue;
            // The flag goes from false to true once, so later changes skip this extra save.
            // Histories with persist off are changed in memory only.
            if (!c.user_configured) {
                c.user_configured = true;
                if (history.persist)
                    if (auto saved = chat::save_chat_history(history); !saved) return reject(saved.error());
            }
            break;
        }
    }
    return status_reply("updated");
}

CommandResult delete_chat_conversation(CommandContext& ctx) {
    QVX_TRY_ARG(id, ctx.arg<std::string>("id"));
    QVX_TRY_ARG(state, ctx.app_state());
    auto guard = state::lock_chat_history(*state);
    if (!guard) return reject(guard.error());
    if (auto deleted = chat::delete_conversation_from_store(**guard, id); !deleted) return reject(deleted.error());
    return status_reply("deleted");
}

// Lets the page set or clear the pending mark itself. send_chat_message_body makes its own mark
// and clears it when it ends, so the page should pair each true with a false of its own. The reply
// is null, and the handler reports no error for an id the store does not have.
CommandResult set_chat_send_pending(CommandContext& ctx) {
    QVX_TRY_ARG(id, ctx.arg<std::string>("conversationId"));
    QVX_TRY_ARG(pending, ctx.arg<bool>("pending"));
    QVX_TRY_ARG(state, ctx.app_state());
    auto guard = state::lock_chat_history(*state);
    if (!guard) return reject(guard.error());
    if (pending) {
        chat::mark_chat_send_pending(**guard, id);
    } else {
        chat::clear_chat_send_pending(**guard, id);
    }
    return nullptr;
}

// The arguments are collected first and then moved into the request, so the body depends on the
// state and a plain struct, not on the command context. The reply holds the assistant's message
// alone; the page already has the user's text.
CommandResult send_chat_message(CommandContext& ctx) {
    ChatSendRequest request;
    QVX_TRY_ARG(id, ctx.arg<std::string>("conversationId"));
    QVX_TRY_ARG(content, ctx.arg<std::string>("content"));
    QVX_TRY_ARG(image, ctx.optional_arg<std::string>("imageBase64"));
    QVX_TRY_ARG(attached, ctx.optional_arg<std::string>("attachedText"));
    QVX_TRY_ARG(state, ctx.app_state());
    request.conversation_id = std::move(id);
    request.content = std::move(content);
    request.image_base64 = std::move(image);
    request.attached_text = std::move(attached);
    auto reply = send_chat_message_body(*state, request);
    if (!reply) return reject(reply.error());
    return domain::chat_message_to_json(*reply);
}

}  // namespace

// The handlers are registered as asynchronous. That matters most for send_chat_message, which does
// not finish until the provider has answered.
void register_chat_commands(CommandTable& table) {
    table.add_async("get_chat_conversations", get_chat_conversations);
    table.add_async("get_chat_conversation", get_chat_conversation);
    table.add_async("create_chat_conversation", create_chat_conversation);
    table.add_async("update_chat_conversation_meta", update_chat_conversation_meta);
    table.add_async("delete_chat_conversation", delete_chat_conversation);
    table.add_async("set_chat_send_pending", set_chat_send_pending);
    table.add_async("send_chat_message", send_chat_message);
}

}  // namespace qvx::commands::chat
