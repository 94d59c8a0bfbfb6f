#pragma once
// The chat overlay ("chat-overlay"): a chat window at the cursor, or a result chat
// sized to a result and placed like the result pop-up, optionally with a sidebar and
// an auto-close timer (while that runs it stays on top and Escape closes it from any
// program). Also the hand-over of a result pop-up to a new conversation.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/overlays/overlay_placement.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "core/result.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::overlays {

struct ChatShow {
    std::optional<std::string> select_conversation_id;
    std::optional<std::string> auto_message;
    std::optional<std::string> sizing_text;
    std::optional<std::string> action_label;
    std::optional<std::uint32_t> duration_secs;
    bool holds_result = false;
    bool result_chat_mode = false;
    bool show_sidebar = false;
    bool timer_countdown = true;
    std::optional<OverlayPosition> position;
};

// The logical size (before the chat scale) the show uses.
std::pair<double, double> chat_overlay_logical_size(const ChatShow& show);

// The "chat-overlay-show" payload, keys sorted.
nlohmann::ordered_json chat_overlay_payload(state::AppHandle& app, const ChatShow& show, const OverlayStyle& style,
                                            std::uint32_t duration);

// Shows the chat overlay; waits for the page's handshake. Call off the main thread.
Result<void> show_chat_overlay_impl(const state::AppHandlePtr& app, const ChatShow& show);
// The "__chat__" trigger's task: a plain chat window; a failure is logged.
void show_chat_overlay_task(const state::AppHandlePtr& app);

// Generation + 1, parked, "chat-overlay-dismiss" to the page, Escape dismiss off.
void hide_chat_overlay(state::AppHandle& app);
// hide_chat_overlay and the focus back when the chat had it; whether it had.
bool dismiss_chat_overlay(const state::AppHandlePtr& app);
// Dismisses a timed result chat opened by the last show; whether the chat had the focus.
bool hide_chat_overlay_if_current(const state::AppHandlePtr& app);
// The timed result chat becomes a normal window that stays.
void cancel_chat_overlay_timer(state::AppHandle& app);
// The generation of the last show that opened a timed result chat (0 = none).
std::uint64_t timed_chat_popup_generation();

// The result pop-up turned into a conversation shown as an untimed result chat.
Result<void> convert_popup_to_chat(const state::AppHandlePtr& app, const std::string& result_text,
                                   const std::string& input_text, const std::string& connection_id);

void register_chat_overlay_commands(CommandTable& table);

}  // namespace qvx::commands::overlays
