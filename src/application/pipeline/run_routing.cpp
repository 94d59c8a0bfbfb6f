/*
 * Settles which connection serves a run: an explicit override comes before the default from the
 * settings. log_connection_routing only reports that choice, while find_stt_connection makes it
 * and returns a copy of the catalog entry or an error.
 */
#include "application/pipeline/run_routing.hpp"

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::pipeline {

using domain::ActionErrorKind;
using Failure = tl::unexpected<ActionError>;

namespace {

// Keeps an absent id (None) apart from an empty one (Some("")) in the log.
std::string shown(const std::optional<std::string>& id) { return id ? "Some(\"" + *id + "\")" : "None"; }

}  // namespace

void log_connection_routing(SettingsSlot& settings, std::string_view label, const std::optional<std::string>& override_id,
                            std::string_view setting_name) {
    std::optional<std::string> global_default;
    // Serves the log only, so a settings lock that fails is treated as having no default and is
    // not reported to the caller.
    if (auto guard = settings.lock()) {
        const auto& routing = (*guard)->routing_defaults;
        if (setting_name == "default_llm_connection_id") global_default = routing.default_llm_connection_id;
        else if (setting_name == "default_stt_connection_id") global_default = routing.default_stt_connection_id;
        else log::warn("[connection] unknown routing_key: {}", setting_name);
    }
    const auto resolved = override_id ? override_id : global_default;
    log::debug("[connection] {}: override={}, global_default={}, resolved={}", label, shown(override_id),
               shown(global_default), shown(resolved));
}

tl::expected<domain::ConnectionDefinition, ActionError> find_stt_connection(
    SettingsSlot& settings, ConnectionCatalogSlot& catalog, const std::optional<std::string>& override_id) {
    using infrastructure::locale::translate_key;
    std::optional<std::string> id = override_id;
    {
        // The lock is needed even when an override is given, so its failure ends the lookup either
        // way. The block releases the settings before the catalog is locked.
        auto guard = settings.lock();
        if (!guard) return Failure(action_orchestrator::action_error(guard.error(), ActionErrorKind::Unknown));
        if (!id) id = (*guard)->routing_defaults.default_stt_connection_id;
    }
    if (!id)
        return Failure(action_orchestrator::action_error(translate_key("error.no_stt_connection"),
                                                         ActionErrorKind::MissingConfig));
    auto guard = catalog.lock();
    if (!guard) return Failure(action_orchestrator::action_error(guard.error(), ActionErrorKind::Unknown));
    // The entry is returned by value because the guard is released on return.
    for (const auto& c : (*guard)->connections)
        if (c.connection_id == *id) return c;
    ActionError e = action_orchestrator::action_error(translate_key("error.stt_connection_not_found"),
                                                      ActionErrorKind::MissingConfig);
    // The error names the id that was looked for; the one for no configured id has none to give.
    e.connection_id = *id;
    return Failure(std::move(e));
}

}  // namespace qvx::application::pipeline
