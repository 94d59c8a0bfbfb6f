/*
 * Builds the model choices of one provider as JSON, from a live request or from the preset's
 * curated lists. The main function copies what it needs of the preset, the stored connection and
 * its secrets under separate locks, one after another, and holds none of them during the network
 * request. It then settles endpoint and key, tries the cache and only then asks the provider. A
 * failed request becomes the curated answer with an error text, while an unknown provider or a
 * failed lock is returned as an error. The cache holds bare ids, so capabilities and
 * recommendations come from the current preset at each call.
 */
#include "application/connections/connection_models.hpp"
#include "application/connections/shared_helpers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "application/connections/connection_provider_setup.hpp"
#include "application/connections/connection_rules.hpp"
#include "core/json/outside_json.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/connection_store.hpp"

namespace qvx::application::connections {

using domain::ModelDiscovery;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;using ojson = nlohmann::ordered_json;

namespace {

std::string trim_copy(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The first 500 characters, redacted.
std::string preview_text_500(const std::string& text) {
    // Steps by the length each UTF-8 lead byte announces, so valid text is not cut inside a
    // character: 500 two-byte letters give 1000 bytes. A last character that is incomplete can
    // push bytes past the end, hence the min below.
    std::size_t bytes = 0, chars = 0;
    while (bytes < text.size() && chars < 500) {
        auto c = static_cast<unsigned char>(text[bytes]);
        bytes += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        ++chars;
    }
    return redact_secrets(text.substr(0, std::min(bytes, text.size())));
}

// Values copied out of the preset under the registry lock, so that no pointer into the registry is
// used once the lock is released.
struct PresetCopy {
    std::vector<std::string> recommended;
    ModelDiscovery discovery;
    domain::ModelLists curated;
    domain::ModelCaps caps;
    std::optional<std::string> default_endpoint;
    bool requires_auth = false;
    bool is_local = false;
};

ojson entry(const std::string& id, const std::vector<std::string>& caps, const std::vector<std::string>& recommended) {
    ojson e = ojson::object();
    e["model_id"] = id;
    e["caps"] = caps;
    e["recommended"] = std::find(recommended.begin(), recommended.end(), id) != recommended.end();
    return e;
}

ojson recommended_first(std::vector<ojson> entries) {
    // Stable, so both halves keep their order: a, b, c with b and c recommended becomes b, c, a.
    // The lambda reads "recommended" from a const object, so the key must exist; entry() sets it.
    std::stable_partition(entries.begin(), entries.end(), [](const ojson& e) { return e["recommended"].get<bool>(); });
    return ojson(entries);
}

// The curated answer. live_supported is false when no live list applies to the provider or
// connection, and true when one could be asked but the endpoint or key is missing or the request
// failed.
ojson catalog_answer(const PresetCopy& p, bool live_supported, const std::optional<std::string>& live_error) {
    std::vector<std::string> keys;
    // These groups come first in this order; the loop after it appends the preset's other groups
    // in map order.
    for (std::string_view k : {"llm", "vision", "audio", "stt"})
        if (p.curated.count(std::string(k))) keys.emplace_back(k);
    for (const auto& [k, _] : p.curated)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    std::vector<ojson> entries;
    std::set<std::string> listed;
    for (const auto& key : keys)
        for (const auto& id : p.curated.at(key)) {
            // An id found in several groups is listed once, at its first place. Without an entry
            // in caps it then gets that one group as its capability: an id under both "llm" and
            // "vision" shows only "llm".
            if (!listed.insert(id).second) continue;
            auto caps = p.caps.find(id);
            entries.push_back(entry(id, caps != p.caps.end() ? caps->second : std::vector<std::string>{key},
                                    p.recommended));
        }
    ojson out = ojson::object();
    out["models"] = recommended_first(std::move(entries));
    out["source"] = "catalog";
    out["live_supported"] = live_supported;
    if (live_error) out["live_error"] = *live_error;
    return out;
}

ojson live_answer(const PresetCopy& p, std::vector<std::string> ids) {
    // Ignores case; ids that differ only in case keep the provider's order.
    std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    static constexpr std::array<std::string_view, 12> kSkip{"embed",  "moderation", "tts",      "dall-e",
                                                            "gpt-image", "imagen", "davinci", "babbage",
                                                            "realtime", "rerank", "sora",     "veo"};
    std::vector<ojson> entries;
    for (const auto& id : ids) {
        // The preset's knowledge goes before the guesses by name, so a known model is listed even
        // if its id contains a word from kSkip.
        auto known = p.caps.find(id);
        if (known != p.caps.end()) {
            entries.push_back(entry(id, known->second, p.recommended));
            continue;
        }
        std::string l = lower(id);
        // Must stay ahead of the skip test: an id such as "realtime-whisper" is offered for "stt"
        // here, but would be dropped below.
        if (l.find("whisper") != std::string::npos || l.find("transcribe") != std::string::npos) {
            entries.push_back(entry(id, {"stt"}, p.recommended));
            continue;
        }
        // Matches anywhere in the lowercased id, so "Text-Embedding-X" is dropped through "embed".
        if (std::any_of(kSkip.begin(), kSkip.end(), [&](std::string_view s) { return l.find(s) != std::string::npos; }))
            continue;
        // The listing gives nothing but ids, so whatever is left is taken for a chat model.
        entries.push_back(entry(id, {"llm"}, p.recommended));
    }
    ojson out = ojson::object();
    out["models"] = recommended_first(std::move(entries));
    out["source"] = "live";
    out["live_supported"] = true;
    return out;
}

Result<std::vector<std::string>> fetch_live(const PresetCopy& p, const std::string& endpoint, const std::string& key,
                                            const std::vector<domain::CustomRequestField>& fields,
                                            const infrastructure::providers::HttpClientOptions& base_options) {
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    constexpr std::array<std::string_view, 2> kChatSuffixes{"/chat/completions", "/messages"};
    // Reads base by reference, so the second call also sees a chat route that was appended after
    // the first.
    const auto chat_suffix = [&]() -> std::optional<std::string_view> {
        for (std::string_view suffix : kChatSuffixes)
            if (ends_with(base, suffix)) return suffix;
        return std::nullopt;
    };
    // An endpoint the chat completes with its own route ("https://host/proxy" chats at
    // ".../proxy/v1/messages"): the list is asked beside the chat, at ".../proxy/v1".
    if (!chat_suffix() && !p.discovery.chat_route.empty()) base += p.discovery.chat_route;
    if (auto suffix = chat_suffix()) {
        base.resize(base.size() - suffix->size());
        while (!base.empty() && base.back() == '/') base.pop_back();
    }
    std::string url = base + p.discovery.path;
    if (auto refused = infrastructure::providers::require_https_endpoint(url, p.is_local)) return fail(refused->message);
    // Applied before the URL is parsed, so that whatever the fields put into it is part of what
    // guarded_endpoint checks and the request uses.
    infrastructure::providers::apply_custom_request_fields(url, fields);
    auto parsed = infrastructure::providers::guarded_endpoint(url, p.is_local);
    if (!parsed) return fail(parsed.error().message);
    infrastructure::providers::HttpClientOptions options = base_options;
    // Replaces the caller's total timeout; the other options are kept.
    options.total_timeout = std::chrono::seconds(15);
    auto client = infrastructure::providers::build_provider_http_client(options);
    if (!client) return fail(client.error().message);
    infrastructure::providers::HttpRequest request(std::move(*parsed), "GET");
    // Without a key no authentication header is sent at all. Otherwise the preset decides between
    // a bearer token and the bare key under a header name of its own.
    if (!key.empty()) {
        if (p.discovery.auth == ModelDiscovery::Auth::Bearer)
            infrastructure::providers::add_header_owned(request, "Authorization", "Bearer " + key);
        else
            infrastructure::providers::add_request_header(request, p.discovery.auth_header, key);
    }
    for (const auto& [name, value] : p.discovery.extra_headers) infrastructure::providers::add_request_header(request, name, value);
    infrastructure::providers::apply_extra_headers(request, fields);
    auto response = client->send(request);
    if (!response) return fail(response.error().describe());
    // Only the status goes into the error; the body of a refused request is not passed on.
    if (response->status < 200 || response->status > 299) return fail("HTTP " + std::to_string(response->status));
    auto doc = json::parse_outside_json(response->body);
    if (doc.is_discarded()) return fail("error decoding response body: expected JSON");
    return parse_provider_model_list(p.discovery.format, doc);
}

}  // namespace

std::shared_ptr<ModelListCacheSlot> make_model_list_cache_slot() {
    return std::make_shared<ModelListCacheSlot>("Model catalog lock poisoned: ");
}

Result<ListModelsRequest> list_models_request_from_value(const nlohmann::ordered_json& v) {
    ListModelsRequest r;
    // Null counts as absent and gives an empty optional, which is why provider_id needs its own
    // null check further down.
    auto text = [](const ojson& x, const char* name) -> Result<std::optional<std::string>> {
        if (x.is_null()) return std::optional<std::string>{};
        if (!x.is_string()) return fail(std::string("invalid type for `") + name + "`, expected a string");
        return std::optional<std::string>(x.get<std::string>());
    };
    // The order is also the layout of the array form: ["p", null, "k"] sets provider_id and
    // api_key. Values not given stay null, and surplus array elements or unknown object keys are
    // ignored.
    std::array<const char*, 6> names{"provider_id", "endpoint_url", "api_key", "connection_id", "custom_fields",
                                     "force_refresh"};
    std::array<ojson, 6> values;
    if (v.is_object()) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (v.contains(names[i])) values[i] = v.at(names[i]);
        if (!v.contains("provider_id")) return fail("missing field `provider_id`");
    } else if (v.is_array()) {
        if (v.empty()) return fail("missing field `provider_id`");
        for (std::size_t i = 0; i < v.size() && i < names.size(); ++i) values[i] = v[i];
    } else {
        return fail("invalid type, expected struct ListModelsRequest");
    }
    auto provider = text(values[0], names[0]);
    if (!provider) return fail(provider.error());
    if (!*provider) return fail("invalid type: null, expected a string");
    r.provider_id = **provider;
    for (auto [i, dest] : {std::pair{1, &r.endpoint_url}, std::pair{2, &r.api_key}, std::pair{3, &r.connection_id}}) {
        auto value = text(values[i], names[i]);
        if (!value) return fail(value.error());
        *dest = *value;
    }
    // Null leaves custom_fields unset, which later means that the stored connection's fields are
    // used.
    if (!values[4].is_null()) {
        auto fields = domain::custom_request_field_from_value(values[4]);
        if (!fields) return fail(fields.error());
        r.custom_fields = std::move(*fields);
    }
    if (!values[5].is_null()) {
        if (!values[5].is_boolean()) return fail("invalid type for `force_refresh`, expected a boolean");
        r.force_refresh = values[5].get<bool>();
    }
    return r;
}

// Keeps the document's order and the first of equal ids. A document of another shape gives an
// empty list, not an error.
std::vector<std::string> parse_provider_model_list(ModelDiscovery::Format format, const nlohmann::json& doc) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    auto add = [&](std::string id) {
        // Trimming only serves to recognise blank ids; the others are kept exactly as sent.
        if (trim_copy(id).empty() || !seen.insert(id).second) return;
        ids.push_back(std::move(id));
    };
    if (!doc.is_object()) return ids;
    if (format == ModelDiscovery::Format::OpenAiData) {
        auto data = doc.find("data");
        if (data == doc.end() || !data->is_array()) return ids;
        for (const auto& e : *data)
            if (e.is_object() && e.contains("id") && e["id"].is_string()) add(e["id"].get<std::string>());
    } else {
        auto models = doc.find("models");
        if (models == doc.end() || !models->is_array()) return ids;
        for (auto& name : filter_models_by_generation_method(*models)) add(std::move(name));
    }
    return ids;
}

Result<ojson> list_provider_models(const ListModelsRequest& request, ModelListingStores stores,
                                   const infrastructure::providers::HttpClientOptions& options) {
    PresetCopy p;
    {
        auto guard = application::providers::lock_provider_registry(stores.registry);
        if (!guard) return fail(guard.error());
        const auto* preset = (*guard)->find_provider_preset(request.provider_id);
        if (!preset)
            return fail(
                fill_placeholder(translate_key("error.provider_unknown"), "{provider_id}", request.provider_id));
        if (preset->recommended_models) {
            const auto& r = *preset->recommended_models;
            for (const auto& id : {r.llm, r.stt, r.audio})
                if (id) p.recommended.push_back(*id);
        }
        p.discovery = preset->model_discovery;
        p.curated = preset->curated_models;
        p.caps = preset->model_caps;
        p.default_endpoint = preset->default_endpoint_url;
        p.requires_auth = preset->requires_auth;
        p.is_local = preset->is_local;
    }
    if (p.discovery.kind != ModelDiscovery::Kind::Live) return catalog_answer(p, false, std::nullopt);

    std::optional<domain::ConnectionDefinition> stored;
    if (request.connection_id) {
        auto guard = infrastructure::catalogs::lock_connection_catalog(stores.connections);
        if (!guard) return fail(guard.error());
        // An id that is not in the catalog leaves stored empty and the request goes on without it.
        if (const auto* c = find_connection_by_id((*guard)->connections, *request.connection_id)) stored = *c;
    }
    // Decided before any secret is read or any request is made.
    if (stored && stored->auth_method == domain::AuthMethod::OAuth2) return catalog_answer(p, false, std::nullopt);
    std::string requested_endpoint = trim_copy(request.endpoint_url.value_or(""));
    if (stored) {
        // The endpoint this connection itself would use: its own, else the preset's default, else
        // the discovery base.
        std::string own = trim_copy(stored->endpoint_url ? *stored->endpoint_url
                                    : p.default_endpoint ? *p.default_endpoint
                                                         : p.discovery.default_base_url.value_or(""));
        bool usable = stored->provider_id == request.provider_id &&
                      (requested_endpoint.empty() || requested_endpoint == own);
        if (!usable) stored.reset();
    }

    std::string key = trim_copy(request.api_key.value_or(""));
    // Noted before a stored key can fill key, because the cache owner below depends on where the
    // key came from.
    bool own_key = !key.empty();
    std::vector<domain::CustomRequestField> fields;
    if (request.custom_fields) fields = *request.custom_fields;
    // The secret store is locked only if the key or the fields have to come from it. A
    // custom_fields list in the request, even an empty one, replaces the stored fields.
    if (stored && (!own_key || !request.custom_fields)) {
        auto guard = infrastructure::secrets::lock_secret_store(stores.secrets);
        if (!guard) return fail(guard.error());
        auto reader = infrastructure::secrets::make_secret_reader((*guard)->backend);
        if (!own_key) key = trim_copy(resolve_connection_api_key(reader, *stored).value_or(""));
        if (!request.custom_fields) fields = resolve_custom_field_values(reader, *stored);
    }

    // The first non-empty value wins: request, stored connection, preset default, discovery base.
    std::string endpoint = requested_endpoint;
    if (endpoint.empty() && stored && stored->endpoint_url) endpoint = trim_copy(*stored->endpoint_url);
    if (endpoint.empty() && p.default_endpoint) endpoint = *p.default_endpoint;
    if (endpoint.empty() && p.discovery.default_base_url) endpoint = *p.discovery.default_base_url;
    if (endpoint.empty()) return catalog_answer(p, true, std::nullopt);
    if (p.requires_auth && key.empty()) return catalog_answer(p, true, std::nullopt);

    std::string owner = (!own_key && stored) ? stored->connection_id : request.provider_id;
    std::string cache_key = owner + "|" + endpoint;
    // force_refresh skips only this lookup; the new list is still written below and replaces the
    // old one.
    if (!request.force_refresh) {
        auto guard = stores.cache.lock();
        if (!guard) return fail(guard.error());
        auto hit = (*guard)->find(cache_key);
        if (hit != (*guard)->end()) return live_answer(p, hit->second);
    }
    // Runs without the cache lock, so two calls may fetch the same list at once; the later write
    // stays.
    auto ids = fetch_live(p, endpoint, key, fields, options);
    if (!ids) {
        // Shortened and redacted once, before the text reaches both the log and the answer.
        std::string error = preview_text_500(ids.error());
        log::warn("[models] live listing failed for provider '{}': {}", request.provider_id, error);
        return catalog_answer(p, true, error);
    }
    {
        // Reached only after success, so a failed request leaves an earlier cached list in place.
        auto guard = stores.cache.lock();
        if (!guard) return fail(guard.error());
        (**guard)[cache_key] = *ids;
    }
    return live_answer(p, std::move(*ids));
}

}  // namespace qvx::application::connections
