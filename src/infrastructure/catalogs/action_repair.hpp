#pragma once
// The passes that keep the action catalog sound: chains end, no two actions share a
// trigger, triggers are canonical, built-ins are present, no action holds an application
// trigger, and connection references point at connections able to serve them. Each pass
// saves when it changed something and logs "Save failed after <pass>: …" when that fails.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"
#include "domain/connection_definition.hpp"
#include "domain/enum_names.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"

namespace qvx::infrastructure::catalogs {

enum class ConnectionPickSlot {
    ActionLlm, ActionStt, ActionVision, ActionAudioGen, ChatLlm, ChatStt, PromptbarLlm, PromptbarStt
};

struct ConnectionPick {
    ConnectionPickSlot slot = ConnectionPickSlot::ActionLlm;  // required when read
    std::optional<std::string> action_id;
};

// The restorePicks argument: a JSON array of picks.
Result<std::vector<ConnectionPick>> connection_picks_from_value(const nlohmann::ordered_json& value);

// The first action of every id keeps it; a later one with a taken id gets a new one (a
// UUID) with a warning and is kept, and the catalog is saved. Returns how many were renewed.
std::size_t renew_duplicate_action_ids(ActionCatalogStore& store);

std::size_t sanitize_chains(ActionCatalogStore& store);
std::size_t sanitize_hotkey_conflicts(ActionCatalogStore& store);
void normalize_hotkeys(ActionCatalogStore& store);
void ensure_default_customs(ActionCatalogStore& store);
void sanitize_system_trigger_conflicts(ActionCatalogStore& store, const std::vector<std::string>& system_hotkeys,
                                       const std::vector<std::string>& system_mouse_triggers);
void clear_refs_lacking_capability(ActionCatalogStore& store,
                                   const std::vector<domain::ConnectionDefinition>& connections);
void restore_connection_picks(ActionCatalogStore& store, const std::string& connection_id,
                              const std::vector<ConnectionPick>& picks);
void clear_deleted_connections(ActionCatalogStore& store, const std::vector<std::string>& deleted_ids);

struct RepairSummary {
    std::size_t actions = 0;
    std::size_t chains_cleared = 0;
};
// Takes over an imported catalog and runs the load passes on it, then saves.
Result<RepairSummary> repair_action_catalog(ActionCatalogStore& store, ActionCatalog incoming);

}  // namespace qvx::infrastructure::catalogs

namespace qvx::domain {
template <>
struct EnumNames<infrastructure::catalogs::ConnectionPickSlot> {
    static constexpr std::array<std::string_view, 8> names{"action_llm", "action_stt",    "action_vision",
                                                           "action_audio_gen", "chat_llm", "chat_stt",
                                                           "promptbar_llm",    "promptbar_stt"};
};
}  // namespace qvx::domain
