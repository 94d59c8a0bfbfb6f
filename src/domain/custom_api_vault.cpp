/*
 * Finds the entries of a configuration's "variables" array that have a vault source, and blanks,
 * fills or just detects them. The three public functions differ only in the callback they give to
 * for_each_vault_variable, which works on a copy, so the caller's configuration stays unchanged.
 */
#include "domain/custom_api_vault.hpp"

namespace qvx::domain {

namespace {

// A source counts in two forms: the text "vault", or an object with a "vault" key, whatever its
// value.
bool is_vault_variable(const nlohmann::json& v) {
    if (!v.is_object()) return false;
    auto source = v.find("source");
    if (source == v.end()) return false;
    return (source->is_string() && *source == "vault") || (source->is_object() && source->contains("vault"));
}

template <typename Fn>
nlohmann::json for_each_vault_variable(const nlohmann::json& config, Fn fn) {
    nlohmann::json out = config;
    if (!out.is_object()) return out;
    auto vars = out.find("variables");
    if (vars == out.end() || !vars->is_array()) return out;
    for (auto& v : *vars)
        if (is_vault_variable(v)) fn(v);
    return out;
}

}  // namespace

nlohmann::json without_custom_api_vault_values(const nlohmann::json& config) {
    return for_each_vault_variable(config, [](nlohmann::json& v) {
        auto value = v.find("default_value");
        // A missing or null default_value stays as it is, so blanking adds no member.
        if (value != v.end() && !value->is_null()) *value = "";
    });
}

nlohmann::json with_custom_api_vault_values(const nlohmann::json& config,
                                            const std::map<std::string, std::string>& secrets) {
    return for_each_vault_variable(config, [&](nlohmann::json& v) {
        auto name = v.find("name");
        if (name == v.end() || !name->is_string()) return;
        // A variable named "token" is looked up as "vault:token"; with no secret or an empty one
        // it keeps the default_value it had.
        auto it = secrets.find(std::string(kVaultSecretPrefix) + name->get<std::string>());
        if (it != secrets.end() && !it->second.empty()) v["default_value"] = it->second;
    });
}

bool has_custom_api_vault_variables(const nlohmann::json& config) {
    bool found = false;
    for_each_vault_variable(config, [&](nlohmann::json&) { found = true; });
    return found;
}

}  // namespace qvx::domain
