#pragma once
// refresh_model_catalog: downloads the public model list, checks it, writes
// model_catalog.json and puts each provider's lists into its preset.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/command.hpp"
#include "infrastructure/catalogs/model_catalog.hpp"

namespace qvx::commands::connections {

// Where the model list comes from: the build setting QVX_MODEL_LIST_HOST, or this
// record managed on the application handle (tests).
struct ModelListSource {
    std::string host;
    // Trust anchor in PEM form that replaces the system store. Tests only.
    std::optional<std::string> trusted_ca_pem;
};
ModelListSource build_model_list_source();

// The text itself up to 150 characters, else its first 150 characters and "...".
std::string shorten_error_detail(std::string_view text);

// The refusal message for an implausible per-provider table, or none.
std::optional<std::string> build_model_refresh_result(const infrastructure::catalogs::ModelCatalog& catalog,
                                                      const nlohmann::json& providers);

void register_model_refresh_commands(CommandTable& table);

}  // namespace qvx::commands::connections
