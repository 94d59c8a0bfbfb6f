/*
 * Downloads a model list, checks it, saves it as the model catalog and then brings the registered
 * provider presets up to date from the saved file. The checks come before the save, so a refused
 * list leaves the existing file as it was. The work runs in two phases, each under its own catalog
 * lock: fetch, validate and save first, then reread and register. Failures of the first phase are
 * logged and returned as a reply with status "error", while a failed lock rejects the command.
 */
#include "commands/connections/model_refresh_commands.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/providers/provider_registry.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/http_client.hpp"
#include "infrastructure/providers/provider_errors.hpp"

#ifndef QVX_MODEL_LIST_HOST
#define QVX_MODEL_LIST_HOST ""
#endif

namespace qvx::commands::connections {

namespace {

using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;

// The minimums are inclusive: a list of 19 entries is refused and one of 20 goes on to the
// provider checks.
constexpr std::size_t kMinListEntries = 20;
constexpr std::size_t kMinKnownProviders = 3;
constexpr std::size_t kMinLlmModels = 3;
constexpr std::size_t kDetailChars = 150;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::string fetch_failed(const std::string& error) {
    return fill_placeholder(translate_key("error.catalog_fetch_failed"), "{error}", error);
}

std::string fill_two(std::string text, std::string_view a, std::string_view va, std::string_view b,
                     std::string_view vb) {
    return fill_placeholder(fill_placeholder(text, a, va), b, vb);
}

// The presence of body decides success. A response holding the JSON text null still counts as a
// body and is refused later, when its entries are counted as 0.
struct Fetched {
    std::optional<nlohmann::json> body;
    std::string message;  // the refusal when there is no body
};

Fetched fetch_model_list(const ModelListSource& source, const std::string& url) {
    namespace http = infrastructure::providers;
    // The log gets the full error; the message for the user is built by the caller, which shortens
    // texts of unknown length.
    auto refuse = [](const std::string& stage, const std::string& error, std::string message) {
        log::error("Model catalog refresh failed ({}): {}", stage, error);
        return Fetched{std::nullopt, std::move(message)};
    };
    http::HttpClientOptions options;
    options.total_timeout = kRequestTimeout;
    options.trusted_ca_pem = source.trusted_ca_pem;
    auto client = http::build_provider_http_client(std::move(options));
    if (!client) return refuse("fetch", client.error().message, fetch_failed(shorten_error_detail(client.error().message)));
    auto target = http::EndpointUrl::parse(url);
    // The host is tested by itself because the URL already has its scheme and path, so the string
    // is not empty even without a host. The test of target must come before it is dereferenced
    // below.
    if (source.host.empty() || !target) {
        const std::string error = "no model list service is configured";
        return refuse("fetch", error, fetch_failed(error));
    }
    http::HttpRequest request(std::move(*target), "GET");
    auto response = client->send(request);
    if (!response) {
        const std::string error = response.error().describe();
        return refuse("fetch", error, fetch_failed(shorten_error_detail(error)));
    }
    if (response->status < 200 || response->status > 299) {
        const std::string error = "HTTP " + std::to_string(response->status);
        return refuse("fetch", error, fetch_failed(error));
    }
    // parse throws on malformed text; catching it here keeps the exception out of the command and
    // turns it into an ordinary refusal.
    try {
        return Fetched{nlohmann::json::parse(response->body), {}};
    } catch (const std::exception& e) {
        return refuse("parse", e.what(), fetch_failed(shorten_error_detail(e.what())));
    }
}

// A body of another shape counts as 0 instead of throwing, so the caller refuses it as too short.
// For example, {"data": [x, y]} gives 2 and a bare array gives 0.
std::size_t count_list_entries(const nlohmann::json& body) {
    if (!body.is_object()) return 0;
    auto data = body.find("data");
    return data != body.end() && data->is_array() ? data->size() : 0;
}

struct Refresh {
    bool ok = false;
    std::string message;
    std::size_t total = 0;
};

// Expects the caller to hold the catalog lock. The cheap entry count comes first, then the
// providers are built and checked, and the file is written last.
Refresh fetch_and_validate_model_catalog(const infrastructure::catalogs::ModelCatalog& catalog, const ModelListSource& source,
                                         const Clock& clock) {
    const std::string url = "https://" + source.host + infrastructure::catalogs::kModelListPath;
    auto fetched = fetch_model_list(source, url);
    if (!fetched.body) return {false, fetched.message, 0};
    const std::size_t count = count_list_entries(*fetched.body);
    auto invalid = [](std::string message) {
        log::warn("Model catalog refresh failed (validation): {}", message);
        return Refresh{false, std::move(message), 0};
    };
    if (count < kMinListEntries)
        return invalid(fill_two(translate_key("error.catalog_too_few_models"), "{count}", std::to_string(count),
                                "{minimum}", std::to_string(kMinListEntries)));
    auto providers = infrastructure::catalogs::build_catalog_providers(catalog, *fetched.body);
    if (auto refused = build_model_refresh_result(catalog, providers)) return invalid(*refused);
    auto document = infrastructure::catalogs::model_catalog_document(providers, clock.now(), source.host);
    if (auto saved = infrastructure::catalogs::save_model_catalog(catalog.path, document); !saved) {
        log::error("Model catalog refresh failed (save): {}", saved.error());
        return {false, fill_placeholder(translate_key("error.catalog_save_failed"), "{error}", saved.error()), 0};
    }
    // Taken from the built document, not from the downloaded entries, so it can differ from count
    // above.
    const std::size_t total = document.value("total_models", std::size_t{0});
    log::info("Model catalog refreshed: {} models from {}", total, url);
    return {true, {}, total};
}

json refresh_reply(std::string_view status, const std::string& message, std::size_t total, std::size_t updated) {
    return json{{"status", status}, {"message", message}, {"total_models", total}, {"providers_updated", updated}};
}

CommandResult refresh_model_catalog(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    ModelListSource source = build_model_list_source();
    // A source registered with the app replaces the built-in one as a whole, host and certificate
    // together.
    if (auto managed = ctx.app().managed.try_get<ModelListSource>()) source = *managed;

    Refresh refresh;
    {
        // Held through the whole request, so other users of this lock may wait as long as the
        // request timeout. The block ends it before the lock is taken again below.
        auto catalog = state->model_catalog->lock();
        if (!catalog) return reject(catalog.error());
        refresh = fetch_and_validate_model_catalog(**catalog, source, ctx.app().clock());
    }
    if (!refresh.ok) {
        return refresh_reply("error", refresh.message.empty() ? translate_key("error.unknown") : refresh.message, 0, 0);
    }

    auto catalog = state->model_catalog->lock();
    if (!catalog) return reject(catalog.error());
    // The presets are renewed from what is on disk, not from the downloaded body. If the file does
    // not yield an object with providers, the reply is still "ok", with providers_updated at 0.
    const auto document = infrastructure::catalogs::load_model_catalog((*catalog)->path);
    std::vector<std::string> provider_ids;
    if (document.is_object())
        if (auto providers = document.find("providers"); providers != document.end() && providers->is_object())
            for (const auto& [id, value] : providers->items()) provider_ids.push_back(id);

    // Taken while the catalog lock is still held. Code that needs both locks must take them in
    // this order, or two threads could block each other.
    auto registry = application::providers::lock_provider_registry(*state->provider_registry);
    if (!registry) return reject(registry.error());
    std::size_t updated = 0;
    for (const auto& id : provider_ids) {
        const auto* preset = (*registry)->find_provider_preset(id);
        if (!preset) continue;
        // Works on a copy, since the registry hands out a const preset. Entries are merged by key:
        // if the preset has lists for two capabilities and the catalog names just one, that list
        // is replaced and the other stays. Models missing from the catalog likewise keep their
        // model_caps.
        domain::ProviderPreset renewed = *preset;
        for (auto& [capability, models] : infrastructure::catalogs::catalog_models_for_provider((*catalog)->path, id))
            renewed.curated_models[capability] = std::move(models);
        for (auto& [model, caps] : infrastructure::catalogs::catalog_model_details_for_provider((*catalog)->path, id))
            renewed.model_caps[model] = std::move(caps);
        (*registry)->register_provider_preset(std::move(renewed));
        ++updated;
    }
    return refresh_reply("ok", translate_key("status.models_refreshed"), refresh.total, updated);
}

}  // namespace

ModelListSource build_model_list_source() { return ModelListSource{QVX_MODEL_LIST_HOST, std::nullopt}; }

std::string shorten_error_detail(std::string_view text) {
    std::string cut = infrastructure::providers::cut_chars(text, kDetailChars);
    // The sizes differ just when something was cut, so a text that fits gets no dots. The dots
    // come on top of the limit.
    if (cut.size() < text.size()) cut += "...";
    return cut;
}

// Returns nothing when the list is acceptable and the refusal text otherwise, so a value here
// means failure.
std::optional<std::string> build_model_refresh_result(const infrastructure::catalogs::ModelCatalog& catalog,
                                                      const nlohmann::json& providers) {
    if (!providers.is_object()) return std::nullopt;
    std::set<std::string> known;
    // Several vendors may map to one provider; the set keeps such a provider from being listed
    // twice.
    for (const auto& [vendor, provider] : catalog.vendor_providers) known.insert(provider);
    std::vector<std::string> found;
    for (const auto& [id, value] : providers.items())
        if (known.contains(id)) found.push_back(id);
    if (found.size() < kMinKnownProviders) {
        std::string set = "{";
        // Builds the list shown in the message: for the ids a and b it gives {"a", "b"}, and {}
        // when none was found.
        for (std::size_t i = 0; i < found.size(); ++i) set += (i ? ", \"" : "\"") + found[i] + "\"";
        set += "}";
        std::string text = fill_two(translate_key("error.catalog_too_few_providers"), "{count}",
                                    std::to_string(found.size()), "{minimum}", std::to_string(kMinKnownProviders));
        return fill_placeholder(text, "{found}", set);
    }
    // Stops at the first required provider that falls short. A missing provider, or one without an
    // llm array, counts as 0 models; 2 are refused and 3 pass.
    for (const auto& core : catalog.required_providers) {
        std::size_t count = 0;
        auto entry = providers.find(core);
        if (entry != providers.end() && entry->is_object())
            if (auto llm = entry->find("llm"); llm != entry->end() && llm->is_array()) count = llm->size();
        if (count < kMinLlmModels) {
            std::string text = fill_two(translate_key("error.catalog_provider_too_few"), "{provider}", core, "{count}",
                                        std::to_string(count));
            return fill_placeholder(text, "{minimum}", std::to_string(kMinLlmModels));
        }
    }
    return std::nullopt;
}

void register_model_refresh_commands(CommandTable& table) {
    // Async because the handler waits for a network request.
    table.add_async("refresh_model_catalog", refresh_model_catalog);
}

}  // namespace qvx::commands::connections
