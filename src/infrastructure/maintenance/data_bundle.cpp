/*
 * Builds the JSON bundle for an export, and reads, checks and merges one for an import. On export,
 * the helpers blank secrets and drop some settings before build_data_bundle puts the sections
 * together. On import, read_data_bundle settles the structure and check_data_bundle then decides
 * whether the content is acceptable. The remaining functions copy the store file to a backup,
 * merge prompts by id and clear references to connections that do not exist.
 */
#include "infrastructure/maintenance/data_bundle.hpp"

#include "domain/custom_api_vault.hpp"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/json/node.hpp"
#include "domain/action_definition.hpp"

namespace qvx::infrastructure::maintenance {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// Members appear in the file in the order they are assigned here, because ordered_json keeps
// insertion order. The connections, quick prompts and settings are written as given, so secrets
// must have been blanked beforehand, as export_connections_value does.
Result<std::string> build_data_bundle(const DataBundleSections& s) {
    ordered root = ordered::object();
    root["export_version"] = kDataBundleVersion;
    root["exported_at"] = s.exported_at;
    root["app_version"] = s.app_version;
    root["actions"] = catalogs::action_catalog_to_json(s.actions);
    // Works on a copy, so fixing the catalog version does not touch the caller's sections.
    domain::UserPromptCatalog prompts = s.user_prompts;
    prompts.catalog_version = 1;
    root["user_prompts"] = domain::user_prompt_catalog_to_json(prompts);
    // Generic values: their objects come sorted and keep that order here.
    root["connections"] = ordered(s.connections);
    root["quick_prompts"] = ordered(s.quick_prompts);
    root["settings"] = ordered(s.settings);
    // dump throws on a string that is not valid UTF-8; the exception becomes a failed result.
    try {
        return root.dump(2);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void blank_custom_api_vault_values(nlohmann::json& config) {
    config = domain::without_custom_api_vault_values(config);
}

// One connection that cannot be written fails the whole export, and the error names its id; no
// partial list is returned.
Result<nlohmann::json> export_connections_value(const std::vector<domain::ConnectionDefinition>& connections) {
    nlohmann::json list = nlohmann::json::array();
    // Taken by value, so blanking does not alter the caller's connections. A secret field stays in
    // the list with an empty value.
    for (auto connection : connections) {
        for (auto& field : connection.custom_fields)
            if (field.is_secret) field.value.clear();
        if (connection.custom_api_config) blank_custom_api_vault_values(*connection.custom_api_config);
        try {
            nlohmann::json value = domain::connection_to_json_value(connection);
            (void)value.dump();  // text that cannot be written fails here, not in the bundle
            list.push_back(std::move(value));
        } catch (const std::exception& e) {
            return fail(fmt::format("connection '{}': {}", connection.connection_id, e.what()));
        }
    }
    return list;
}

nlohmann::json export_quick_prompts_value(const std::vector<domain::QuickPromptDefinition>& prompts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& prompt : prompts) list.push_back(nlohmann::json(domain::quick_prompt_to_json(prompt)));
    return list;
}

// Changes the value in place. Erasing an absent key does nothing, and a value that is not an
// object is left alone.
void strip_unexported_settings(nlohmann::json& settings) {
    if (!settings.is_object()) return;
    for (const char* key : {"connections", "curated_stt_languages", "routing_defaults"}) settings.erase(key);
}

// "12:30:00Z" at the end becomes "12:30:00+00:00"; text without a final Z is returned as it is.
std::string format_export_time(domain::Instant instant) {
    std::string text = domain::format_rfc3339_utc(instant);
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

namespace {

// Leaves out unchanged when the node cannot be read as a string.
Result<void> read_text_member(const json::Reader& r, const json::Node& n, std::string& out) {
    auto text = json::read_string(r, n);
    if (!text) return fail(std::move(text.error()));
    out = std::move(*text);
    return ok();
}

}  // namespace

// Members are handled in the order of the text, and the first error ends the reading. An absent
// member is no error here: its field keeps the default of DataBundle, and check_data_bundle judges
// the result.
Result<DataBundle> read_data_bundle(std::string_view text) {
    // Checked before parsing, so an oversized text costs no parsing work.
    if (text.size() > kMaxDataBundleBytes)
        return fail(fmt::format("bundle of {} bytes is larger than the limit of {} bytes", text.size(), kMaxDataBundleBytes));
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    json::Reader reader(*doc);
    const json::Node& root = doc->root;
    if (!root.is_object()) return reader.invalid_type(root, "struct DataBundle");
    DataBundle bundle;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < root.size(); ++i) {
        const std::string& key = root.key(i);
        const json::Node& value = root.value(i);
        static const std::set<std::string> known{"export_version", "exported_at", "app_version", "actions",
                                                 "user_prompts",   "connections", "quick_prompts", "settings"};
        // Unknown members are skipped before the duplicate check, so they may even repeat.
        if (!known.contains(key)) continue;
        // A known member given twice is an error even if the first was null, since the key is
        // recorded before its value is looked at.
        if (!seen.insert(key).second) return reader.duplicate_field(key, root.key_node(i));
        if (key == "export_version") {
            auto version = json::read_i32(reader, value);
            if (!version) return fail(std::move(version.error()));
            bundle.export_version = *version;
        } else if (key == "exported_at") {
            if (auto res = read_text_member(reader, value, bundle.exported_at); !res) return fail(res.error());
        } else if (key == "app_version") {
            if (auto res = read_text_member(reader, value, bundle.app_version); !res) return fail(res.error());
        } else if (key == "actions") {
            // null counts as absent: the optional stays empty, which check_data_bundle treats as a
            // bundle without actions.
            if (value.is_null()) continue;
            auto catalog = catalogs::read_action_catalog_node(reader, value);
            if (!catalog) return fail(std::move(catalog.error()));
            bundle.actions = std::move(*catalog);
        } else if (key == "user_prompts") {
            if (value.is_null()) continue;
            domain::UserPromptCatalog prompts;
            if (auto res = json::read_into(reader, value, prompts); !res) return fail(std::move(res.error()));
            bundle.user_prompts = std::move(prompts);
        } else if (key == "connections") {
            // Connections, quick prompts and settings are kept as generic JSON; their inner
            // structure is not checked in this function.
            bundle.connections = json::to_nlohmann(value);
        } else if (key == "quick_prompts") {
            bundle.quick_prompts = json::to_nlohmann(value);
        } else {
            bundle.settings = json::to_nlohmann(value);
        }
    }
    return bundle;
}

// Returns nothing when the bundle is acceptable. Otherwise the error carries either a message key
// or the validator's own error, with the other part empty.
std::optional<BundleCheckError> check_data_bundle(DataBundle& bundle, const ActionValidator& validate) {
    const BundleCheckError invalid{"error.invalid_data_format", {}};
    if (bundle.export_version < 1) return invalid;
    // Without an action catalog, at least one user prompt is needed. A catalog that is present but
    // empty is refused below, even if the bundle has prompts.
    if (!bundle.actions) {
        if (!bundle.user_prompts || bundle.user_prompts->prompts.empty()) return invalid;
        return std::nullopt;
    }
    if (bundle.actions->catalog_version < 1 || bundle.actions->actions.empty()) return invalid;
    if (bundle.actions->actions.size() > kMaxImportedActions) return BundleCheckError{"error.max_actions_reached", {}};
    // An empty validator skips this step. Each action is passed as the bundle's own element, not a
    // copy, and the first refusal ends the check.
    if (validate)
        for (auto& action : bundle.actions->actions)
            if (auto checked = validate(action); !checked) return BundleCheckError{{}, checked.error()};
    return std::nullopt;
}

// Has to run before the store file is overwritten, because it copies what is on disk at that
// moment. The copy goes to "backups" beside the store, as name-stamp.json, and its path is
// returned. A missing store file is a failure, not an empty backup.
Result<std::string> backup_before_import(const fs::path& store_file, std::string_view name, std::string_view stamp) {
    // A bare file name has no parent path, so the current folder is used.
    fs::path folder = store_file.has_parent_path() ? store_file.parent_path() : fs::path(".");
    folder /= "backups";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    fs::path target = folder / fmt::format("{}-{}.json", name, stamp);
    // Stamps from backup_stamp are one second fine, so a second backup of the same name within
    // that second replaces the first.
    fs::copy_file(store_file, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return target.string();
}

// Uses local time, not UTC as format_export_time does. localtime_r fills the caller's own struct,
// so threads do not share a result buffer.
std::string backup_stamp(std::chrono::system_clock::time_point now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
    return buffer;
}

// Counts cleared fields, not actions: one action with an unknown LLM and an unknown speech
// connection adds 2. With no existing ids, every id that is set gets cleared.
std::size_t clear_missing_connection_ids(std::vector<domain::ActionDefinition>& actions,
                                         const std::vector<std::string>& existing_ids) {
    const std::set<std::string> existing(existing_ids.begin(), existing_ids.end());
    std::size_t cleared = 0;
    for (auto& action : actions) {
        // Pointers to the four optional members let one loop body reset them in place; unset ones
        // are neither touched nor counted.
        for (auto* field : {&action.llm_connection_id, &action.stt_connection_id, &action.vision_connection_id,
                            &action.audio_gen_connection_id}) {
            if (*field && !existing.contains(**field)) {
                field->reset();
                ++cleared;
            }
        }
    }
    return cleared;
}

// An imported prompt replaces the one with the same id at its position, and new ones go to the
// end: [a, b] with [b2, c], where b2 has b's id, gives [a, b2, c].
std::vector<domain::UserPromptDefinition> merge_user_prompts(std::vector<domain::UserPromptDefinition> existing,
                                                             const std::vector<domain::UserPromptDefinition>& imported) {
    for (const auto& prompt : imported) {
        // Searched afresh for each prompt, so an id repeated in the import finds the entry just
        // added and the last one wins; push_back may also invalidate older iterators.
        auto same = std::find_if(existing.begin(), existing.end(),
                                 [&](const domain::UserPromptDefinition& p) { return p.id == prompt.id; });
        if (same != existing.end()) {
            *same = prompt;
        } else {
            existing.push_back(prompt);
        }
    }
    return existing;
}

}  // namespace qvx::infrastructure::maintenance
