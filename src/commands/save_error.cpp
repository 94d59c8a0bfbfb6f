/*
 * Reports a failed save in the log and as an event to the windows, and remembers in one
 * process-wide flag that such a notice is up. emit_save_error raises the flag, and
 * take_save_notice_shown clears it while reading.
 */
#include "commands/save_error.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace qvx::commands {

namespace {

std::atomic<bool>& save_notice_shown() {
    static std::atomic<bool> shown{false};
    return shown;
}

}  // namespace

void note_save_notice_shown() { save_notice_shown().store(true); }

// The exchange is atomic, so of two callers after one notice only one gets true.
bool take_save_notice_shown() { return save_notice_shown().exchange(false); }

void emit_save_error(state::AppHandle& app, const std::string& error) {
    log::warn("Failed to persist catalog: {}", error);
    note_save_notice_shown();
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["message"] = error;
    payload["action_id"] = "";
    payload["category"] = "save";
    payload["level"] = "warning";
    payload["bring_to_front"] = false;
    payload["kind"] = nullptr;
    (void)app.windows().emit_all("action-error", payload);
}

}  // namespace qvx::commands
