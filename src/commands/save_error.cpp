#include "commands/save_error.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace qvx::commands {

void emit_save_error(state::AppHandle& app, const std::string& error) {
    log::warn("Failed to persist catalog: {}", error);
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
