#pragma once
// A pipeline context over real stores in a temp folder, a fake credential store, an
// in-memory clipboard and the real provider presets, with an OpenAI-compatible loopback
// server that records what reaches it.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/pipeline/text_pipeline.hpp"
#include "application/providers/provider_presets.hpp"
#include "config/settings_write.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {

inline std::string chat_reply_json(const std::string& content) {
    nlohmann::json reply = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
    return reply.dump();
}

struct PipelineHarness {
    test::EnglishLocaleGuard english;
    TempDir dir;
    LoopbackServer server;
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<application::delivery::InMemoryClipboardReader> clipboard =
        std::make_shared<application::delivery::InMemoryClipboardReader>();
    application::pipeline::PipelineContext context;

    PipelineHarness() {
        auto settings = std::make_shared<Guarded<config::SettingsSchema>>("Settings lock poisoned: ",
                                                                          config::default_settings());
        context = application::pipeline::new_pipeline_context(
            settings, infrastructure::secrets::make_secret_store_slot(secrets), application::delivery::make_clipboard_reader_slot(clipboard),
            application::providers::make_provider_registry_slot(application::providers::build_provider_presets()),
            infrastructure::catalogs::make_connection_catalog_slot(),
            infrastructure::catalogs::make_api_call_counter_slot(infrastructure::catalogs::load_api_call_counter(dir.path())),
            std::make_shared<Guarded<infrastructure::catalogs::UserRetryPhrasesStore>>("User retry phrases lock poisoned: "),
            std::make_shared<Guarded<infrastructure::catalogs::UserStripPhrasesStore>>("User strip phrases lock poisoned: "));
        server.script(ScriptedReply::json(chat_reply_json("The answer")));
    }

    domain::ConnectionDefinition openai(const std::string& id, const std::string& model = "gpt-4.1") {
        domain::ConnectionDefinition c;
        c.connection_id = id;
        c.display_name = id;
        c.provider_id = "openai";
        c.model_id = model;
        c.capabilities = {domain::Capability::Llm};
        c.endpoint_url = server.url("/v1");
        return c;
    }
    void add(const domain::ConnectionDefinition& c) { (*context.connection_catalog->lock())->connections.push_back(c); }
    void set_key(const std::string& id, const std::string& key) { secrets->put("Quorvalentix", id + "::api_key", key); }
    // An openai connection "c1" with a key, as the LLM default.
    void add_default_connection(const std::string& model = "gpt-4.1") {
        add(openai("c1", model));
        set_key("c1", "sk-test-key");
        (*context.settings->lock())->routing_defaults.default_llm_connection_id = "c1";
    }

    static domain::ActionDefinition action(std::optional<std::string> prompt) {
        domain::ActionDefinition a;
        a.id = "act";
        a.name = "Act";
        a.mode = domain::ActionMode::AiTransform;
        a.prompt_text = std::move(prompt);
        return a;
    }

    application::pipeline::TextPipelineResult run(const domain::ActionDefinition& a,
                                                  const std::optional<std::string>& typed = std::nullopt) {
        return application::pipeline::run_text_pipeline(typed, context, a);
    }

    nlohmann::json last_body() const {
        auto request = server.last_request();
        return request ? nlohmann::json::parse(request->body, nullptr, false) : nlohmann::json();
    }
    // The content of the last user message that reached the server.
    std::string last_user_content() const {
        auto body = last_body();
        if (!body.is_object()) return {};
        for (const auto& m : body["messages"])
            if (m["role"] == "user") {
                if (m["content"].is_string()) return m["content"].get<std::string>();
                for (const auto& part : m["content"])
                    if (part.value("type", "") == "text") return part["text"].get<std::string>();
            }
        return {};
    }
};

}  // namespace qvx::testing
