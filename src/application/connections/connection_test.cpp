/*
 * Tests a connection with one chat message and asks an Ollama runner to unload its model. The test
 * copies what it needs from the secret store and the provider registry under short, separate
 * locks, builds the provider configuration from those copies, and only then makes the call.
 * Trouble in preparing is returned as a failed Result, while a provider's refusal is a normal
 * reply with "success" false. Unloading derives its own address from the connection's endpoint and
 * turns its failures into one translated message.
 */
#include "application/connections/connection_test.hpp"

#include "application/connections/connection_provider_setup.hpp"
#include "application/connections/connection_rules.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "infrastructure/providers/provider_errors.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::connections {

using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;
namespace {

std::string unload_failed(const std::string& error) {
    return fill_placeholder(translate_key("error.unload_model_failed"), "{error}", error);
}

}  // namespace

std::uint32_t daily_api_call_limit(Guarded<config::SettingsSchema>& settings) {
    // The lock lasts only until the number has been copied out, so it is not held during the
    // provider call that uses the limit.
    auto s = settings.lock();
    if (!s) return 500;
    return (*s)->safety.daily_api_call_limit;
}

Result<nlohmann::ordered_json> run_connection_test(const domain::ConnectionDefinition& connection,
                                                   const std::string& test_message,
                                                   infrastructure::secrets::SecretStoreSlot& secrets,
                                                   application::providers::ProviderRegistrySlot& registry,
                                                   Guarded<config::SettingsSchema>& settings,
                                                   infrastructure::catalogs::ApiCallCounterSlot& counter) {
    using domain::Capability;
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    // Without chat ability there is nothing to send, so the reply is given before a lock is taken
    // or a call counted. The speech-to-text label is chosen whenever that capability is present;
    // every other combination gets the audio label.
    if (!has_capability(connection.capabilities, Capability::Llm)) {
        reply["success"] = true;
        reply["untested"] = true;
        reply["response"] = translate_key(has_capability(connection.capabilities, Capability::Stt)
                                              ? "label.test_conn_stt_only"
                                              : "label.test_conn_audio_gen_only");
        return reply;
    }
    std::optional<std::string> api_key;
    std::vector<domain::CustomRequestField> fields;
    std::map<std::string, std::string> vault_values;
    {
        // The guard ends with this block. Key, custom fields and vault values are copied out
        // together, so the store is free again before the registry is locked and before the
        // network is used.
        auto guard = infrastructure::secrets::lock_secret_store(secrets);
        if (!guard) return fail(guard.error());
        auto reader = infrastructure::secrets::make_secret_reader((*guard)->backend);
        api_key = resolve_connection_api_key(reader, connection);
        fields = resolve_custom_field_values(reader, connection);
        vault_values = resolve_custom_api_vault_values(reader, connection);
    }
    // Works on the local copies and must come before the configuration is built, because the
    // fields are moved into it there.
    add_custom_api_config_field(connection, fields, vault_values);
    domain::AiProviderPtr provider;
    std::optional<std::string> default_endpoint;
    bool is_local = false;
    {
        auto guard = application::providers::lock_provider_registry(registry);
        if (!guard) return fail(guard.error());
        // The preset pointer belongs to the registry and is used only under its lock, so the
        // endpoint and the local flag are copied. Without a preset they keep their initial values,
        // and create_provider decides whether the test can go on.
        if (const auto* preset = (*guard)->find_provider_preset(connection.provider_id)) {
            default_endpoint = preset->default_endpoint_url;
            is_local = preset->is_local;
        }
        auto created = (*guard)->create_provider(connection.provider_id);
        if (!created) return fail(created.error());
        provider = std::move(*created);
    }
    auto config = build_provider_config(connection, api_key, default_endpoint, std::move(fields), std::nullopt,
                                        is_local);
    domain::ProviderMessage message;
    message.role = "user";
    message.content = test_message;
    message.audio_format = "wav";
    const std::uint32_t limit = daily_api_call_limit(settings);
    auto answer = pipeline::provider_chat({std::move(message)}, *provider, config, counter, limit);
    // A provider error becomes part of the reply, so the caller receives a successful Result in
    // both branches and has to look at "success".
    if (answer) {
        reply["success"] = true;
        reply["response"] = answer->text;
    } else {
        reply["success"] = false;
        reply["error"] = answer.error().message;
    }
    return reply;
}

std::string ollama_unload_url(const std::optional<std::string>& endpoint_url) {
    std::string base = endpoint_url.value_or("http://localhost:11434/v1");
    auto strip_slashes = [&] {
        while (!base.empty() && base.back() == '/') base.pop_back();
    };
    strip_slashes();
    while (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
    strip_slashes();
    return base + "/api/generate";
}

Result<void> unload_ollama_model(const domain::ConnectionDefinition& connection,
                                 const infrastructure::providers::HttpClientOptions& options) {
    std::string url = ollama_unload_url(connection.endpoint_url);
    auto parsed = infrastructure::providers::EndpointUrl::parse(url);
    if (!parsed) return fail(unload_failed("builder error: invalid URL " + infrastructure::providers::url_for_display(url)));
    infrastructure::providers::HttpClient client(options);
    infrastructure::providers::HttpRequest request(std::move(*parsed), "POST");
    nlohmann::json body = nlohmann::json::object();
    // A keep_alive of 0 tells Ollama to drop the model from memory at once; with no prompt in the
    // body, nothing is generated.
    body["keep_alive"] = 0;
    body["model"] = connection.model_id;
    infrastructure::providers::set_json_body(request, body);
    auto response = client.send(request);
    if (!response) return fail(unload_failed(response.error().describe()));
    // Any 2xx status counts as unloaded, and the response body is not examined.
    if (response->status >= 200 && response->status < 300) return ok();
    std::string status = std::to_string(response->status);
    // The phrase is optional: a 404 can read "404 Not Found: ..." while a status without a known
    // phrase reads as the number, a colon and the detail.
    if (auto phrase = infrastructure::providers::http_reason_phrase(response->status); !phrase.empty())
        status += " " + std::string(phrase);
    // The runner's text is shown to the user: cut on a character and redacted like every provider body.
    const std::string said = infrastructure::providers::decode_utf8_lossy(response->body);
    return fail(unload_failed(status + ": " + infrastructure::providers::network_detail(said)));
}

}  // namespace qvx::application::connections
