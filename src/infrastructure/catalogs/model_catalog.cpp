/*
 * Builds, stores and queries a JSON document of models grouped by provider and category. For
 * writing, a fetched model list goes through build_catalog_providers, which filters, renames and
 * sorts it, then through model_catalog_document, which wraps the result, and save_model_catalog.
 * For reading, both per-provider queries load the file anew on each call, and an unusable file
 * looks like an empty catalog. Separately, parse_provider_model_list extracts plain ids from a
 * provider's own reply.
 */
#include "infrastructure/catalogs/model_catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json/node.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/regex.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"

namespace qvx::infrastructure::catalogs {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Compared with a lower-cased id, so an entry must be in lower case and end with its slash.
constexpr std::string_view kVendorPrefixes[] = {
    "openai/", "google/",  "anthropic/", "deepseek/",  "mistralai/", "meta-llama/",
    "alibaba/", "x-ai/",   "qwen/",      "nvidia/",    "baidu/",     "bytedance/",
    "cohere/", "moonshotai/", "minimax/", "perplexity/", "nousresearch/", "z-ai/"};

// Matched against the converted id. Without a closing $ a pattern also covers longer names:
// ^gpt-4o drops gpt-4o-mini, while ^gpt-4$ spares gpt-4.1.
constexpr std::string_view kDeprecatedPatterns[] = {
    R"(^gpt-3\.5-turbo)", R"(^gpt-4$)",           R"(^gpt-4-.*-preview)",
    R"(^gpt-4o)",         R"(^gpt-4-turbo)",      R"(^chatgpt-4o)",
    R"(^claude-3-haiku$)", R"(^claude-3-5-sonnet$)", R"(^gemini-2\.0-flash-exp$)"};

bool array_has_string(const Json& value, std::string_view wanted) {
    if (!value.is_array()) return false;
    return std::any_of(value.begin(), value.end(),
                       [&](const Json& e) { return e.is_string() && e.get_ref<const std::string&>() == wanted; });
}

// The pointer refers into the given object, which must outlive it. A member holding JSON null
// still gives a pointer, so callers test the type as well.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A whole JSON number of at least 0.
std::optional<std::uint64_t> whole_count(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // A JSON value built from a signed integer is not marked unsigned even when it is positive,
    // hence the second test. A fraction such as 8192.0 passes neither.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// Changes ASCII letters only and keeps the length, so a prefix length found in the result also
// fits the original text.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// For the provider "anthropic", "Anthropic/Claude-3.5-Sonnet:beta" loses its prefix, then the part
// from the colon, then its dots, giving "Claude-3-5-Sonnet". Letter case is kept, and an id
// without a listed prefix keeps its slash.
std::string converted_model_id(std::string_view id, std::string_view provider) {
    const std::string lower = ascii_lower(id);
    std::string model(id);
    for (auto prefix : kVendorPrefixes) {
        if (lower.compare(0, prefix.size(), prefix) == 0) {
            model = std::string(id.substr(prefix.size()));
            break;
        }
    }
    if (auto colon = model.find(':'); colon != std::string::npos) model.resize(colon);
    if (provider == "anthropic") std::replace(model.begin(), model.end(), '.', '-');
    return model;
}

bool deprecated(const std::string& model_id) {
    const auto& patterns = deprecated_model_patterns();
    return std::any_of(patterns.begin(), patterns.end(), [&](const Regex& re) { return re.search(model_id); });
}

// A missing count ranks as 0. A present one must be a number, or get throws;
// build_catalog_providers stores only results of whole_count.
std::uint64_t sort_key(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? 0 : it->get<std::uint64_t>();
}

// The model id of a list entry: a string itself, or an object's string "model_id".
const std::string* entry_model_id(const Json& entry) {
    if (entry.is_string()) return &entry.get_ref<const std::string&>();
    const Json* id = member(entry, "model_id");
    return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

// The provider's object in the document, or nullptr.
const Json* provider_entry(const Json& document, std::string_view provider_id) {
    const Json* providers = member(document, "providers");
    if (!providers || !providers->is_object()) return nullptr;
    auto it = providers->find(provider_id);
    if (it == providers->end() || !it->is_object()) return nullptr;
    return &*it;
}

// Empty text counts as blank too, because all_of is true for an empty range.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

ModelCatalog make_model_catalog(const fs::path& data_dir) {
    ModelCatalog catalog;
    catalog.path = data_dir / kModelCatalogFile;
    return catalog;
}

// A missing file is normal and gives an empty object without a warning or backup. The root of a
// parsed file may be any JSON type, which the lookups through member tolerate.
Json load_model_catalog(const fs::path& path) {
    auto file = read_store_file(path);
    if (file && file->missing) return Json::object();
    if (!file) {
        log::warn("{}: failed to read {}: {}", kModelCatalogLabel, path.string(), file.error());
    } else if (auto doc = qvx::json::parse(file->contents); !doc) {
        log::warn("{}: failed to parse {}: {}", kModelCatalogLabel, path.string(), doc.error());
    } else {
        return qvx::json::to_nlohmann(qvx::json::to_value_form(std::move(doc->root)));
    }
    // Both failures above fall through to here; the outcome of the backup does not change the
    // result.
    backup_catalog_file(path, kModelCatalogLabel);
    return Json::object();
}

std::map<std::string, std::vector<std::string>> catalog_models_for_provider(const fs::path& path,
                                                                            std::string_view provider_id) {
    std::map<std::string, std::vector<std::string>> out;
    // The provider pointer below refers into this document, so the document must stay alive
    // through the loop.
    const Json document = load_model_catalog(path);
    const Json* provider = provider_entry(document, provider_id);
    if (!provider) return out;
    for (const auto& [category, list] : provider->items()) {
        if (!list.is_array()) continue;
        // Created before the entries are read, so a category whose list is empty still appears in
        // the result.
        auto& ids = out[category];
        for (const auto& entry : list)
            if (const std::string* id = entry_model_id(entry)) ids.push_back(*id);
    }
    return out;
}

// Keyed by model id across all categories. The categories come in key order, so a model listed in
// two of them keeps the capabilities from the one whose name sorts last.
std::map<std::string, std::vector<std::string>> catalog_model_details_for_provider(const fs::path& path,
                                                                                   std::string_view provider_id) {
    std::map<std::string, std::vector<std::string>> out;
    const Json document = load_model_catalog(path);
    const Json* provider = provider_entry(document, provider_id);
    if (!provider) return out;
    for (const auto& [category, list] : provider->items()) {
        if (!list.is_array()) continue;
        for (const auto& entry : list) {
            const std::string* id = entry_model_id(entry);
            if (!id) continue;
            std::vector<std::string> caps;
            // An entry that is a plain string, or has no "caps" array, is taken as "llm"; an array
            // that is present but empty stays empty.
            const Json* listed = member(entry, "caps");
            if (listed && listed->is_array()) {
                for (const auto& cap : *listed)
                    if (cap.is_string()) caps.push_back(cap.get<std::string>());
            } else {
                caps.push_back("llm");
            }
            out[*id] = std::move(caps);
        }
    }
    return out;
}

// Yields an object of provider, then "llm", then entries. A provider appears only if at least one
// of its models passes the filters, and a malformed model is skipped without affecting the others.
Json build_catalog_providers(const ModelCatalog& catalog, const Json& model_list) {
    Json providers = Json::object();
    const Json* data = member(model_list, "data");
    if (!data || !data->is_array()) return providers;

    std::map<std::string, std::vector<Json>> lists;
    std::map<std::string, std::set<std::string>> seen;
    for (const auto& model : *data) {
        if (!model.is_object()) continue;
        const Json* id_value = member(model, "id");
        if (!id_value || !id_value->is_string()) continue;
        const std::string& id = id_value->get_ref<const std::string&>();
        // The text before the first slash selects the provider; an id without a slash, or with an
        // unmapped vendor, is left out.
        auto slash = id.find('/');
        if (slash == std::string::npos) continue;
        auto vendor = catalog.vendor_providers.find(id.substr(0, slash));
        if (vendor == catalog.vendor_providers.end()) continue;
        const std::string& provider = vendor->second;

        const Json* architecture = member(model, "architecture");
        if (!architecture || !architecture->is_object()) continue;
        const Json* outputs = member(*architecture, "output_modalities");
        if (!outputs || !outputs->is_array() || outputs->empty() || !array_has_string(*outputs, "text")) continue;

        std::string model_id = converted_model_id(id, provider);
        // Must follow the conversion: ^claude-3-5-sonnet$ can match "claude-3.5-sonnet" only once
        // its dot is a dash.
        if (deprecated(model_id)) continue;
        const Json* expiration = member(model, "expiration_date");
        // Any text here excludes the model, whatever date it holds; null or an absent member lets
        // it pass.
        if (expiration && expiration->is_string()) continue;

        Json caps = Json::array({"llm"});
        if (const Json* inputs = member(*architecture, "input_modalities"); inputs && inputs->is_array()) {
            if (array_has_string(*inputs, "image")) caps.push_back("vision");
            if (array_has_string(*inputs, "audio")) caps.push_back("audio");
        }
        auto context = whole_count(member(model, "context_length"));
        const Json* top = member(model, "top_provider");
        auto max_out = whole_count(top ? member(*top, "max_completion_tokens") : nullptr);

        // Variants can convert to one id: "openai/gpt-5" and "openai/gpt-5:free" both become
        // "gpt-5", and the first in the reply wins. Recording the id only after the filters keeps
        // a rejected variant from blocking a later one.
        if (!seen[provider].insert(model_id).second) continue;
        Json entry = Json::object();
        entry["model_id"] = model_id;
        entry["caps"] = std::move(caps);
        if (context) entry["context"] = *context;
        if (max_out) entry["max_out"] = *max_out;
        lists[provider].push_back(std::move(entry));
    }

    for (auto& [provider, entries] : lists) {
        // Largest context first, then largest output. With (context, output) pairs, (200000, 8000)
        // precedes (200000, absent), which precedes (128000, 64000). Full ties keep the order of
        // the reply.
        std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
            auto ca = sort_key(a, "context"), cb = sort_key(b, "context");
            if (ca != cb) return ca > cb;
            return sort_key(a, "max_out") > sort_key(b, "max_out");
        });
        providers[provider] = Json{{"llm", Json(std::move(entries))}};
    }
    return providers;
}

const std::vector<Regex>& deprecated_model_patterns() {
    // Compiled once, on the first call; initialization of a function-local static is thread-safe.
    // A pattern that fails to compile is left out.
    static const std::vector<Regex> patterns = [] {
        std::vector<Regex> compiled;
        for (auto pattern : kDeprecatedPatterns) {
            auto re = Regex::compile(pattern);
            if (re) compiled.push_back(std::move(*re));
        }
        return compiled;
    }();
    return patterns;
}

Json model_catalog_document(const Json& providers, std::chrono::system_clock::time_point fetched_at,
                            std::string_view source_host) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(fetched_at);
    std::tm utc{};
    // UTC is needed because the text below ends in a fixed +00:00. tm_year counts from 1900 and
    // tm_mon from 0, so 125 and 0 print as 2025-01.
    gmtime_r(&seconds, &utc);
    // Counts list entries, so a model listed in two categories counts twice.
    std::size_t total = 0;
    if (providers.is_object())
        for (const auto& [id, categories] : providers.items())
            for (const auto& [category, list] : categories.items())
                if (list.is_array()) total += list.size();
    Json document = Json::object();
    document["catalog_version"] = fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    document["fetched_at"] = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", utc.tm_year + 1900,
                                         utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    document["providers"] = providers;
    document["source"] = std::string(source_host) + kModelListPath;
    document["total_models"] = total;
    return document;
}

Result<void> save_model_catalog(const fs::path& path, const Json& document) {
    return save_catalog_json(kModelCatalogLabel, path, document);
}

// The Google form reads "name" from "models" and keeps only models that support generateContent;
// the other form takes each text "id" in "data". An unexpected shape gives an empty list, not an
// error.
std::vector<std::string> parse_provider_model_list(bool google_form, const Json& reply) {
    std::vector<std::string> ids;
    if (google_form) {
        const Json* models = member(reply, "models");
        if (models && models->is_array()) {
            for (const auto& model : *models) {
                const Json* methods = member(model, "supportedGenerationMethods");
                const Json* name = member(model, "name");
                if (!methods || !array_has_string(*methods, "generateContent") || !name || !name->is_string())
                    continue;
                std::string id = name->get<std::string>();
                // "models/gemini-pro" becomes "gemini-pro"; the prefix is 7 characters long.
                if (id.rfind("models/", 0) == 0) id.erase(0, 7);
                ids.push_back(std::move(id));
            }
        }
    } else {
        const Json* data = member(reply, "data");
        if (data && data->is_array()) {
            for (const auto& model : *data) {
                const Json* id = member(model, "id");
                if (id && id->is_string()) ids.push_back(id->get<std::string>());
            }
        }
    }
    // Done after the prefix is removed, so "models/x" and "x" count as duplicates. The first
    // occurrence sets the order.
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& id : ids)
        if (!blank(id) && seen.insert(id).second) out.push_back(std::move(id));
    return out;
}

// The limit counts UTF-8 code points, not bytes: 600 two-byte letters that redaction leaves alone
// are cut to 1000 bytes.
std::string preview_text_500(std::string_view text) {
    // Redact first, so a secret cut at the end is never shown in part.
    std::string redacted = redact_secrets(text);
    std::size_t characters = 0;
    for (std::size_t i = 0; i < redacted.size(); ++i) {
        // Continuation bytes (10xxxxxx) are passed over, so the cut falls on the first byte of
        // character 501 and never splits a character. Text of exactly 500 characters stays whole.
        if ((static_cast<unsigned char>(redacted[i]) & 0xC0) == 0x80) continue;
        if (characters == 500) {
            redacted.resize(i);
            break;
        }
        ++characters;
    }
    return redacted;
}

}  // namespace qvx::infrastructure::catalogs
