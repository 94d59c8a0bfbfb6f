/*
 * Runs the connection editor's tools as command handlers that gather arguments and shared slots,
 * hand the work to the application or catalog layer, and turn its failures into rejections.
 * Missing arguments or slots end a handler before any of that work starts. Handlers that need a
 * stored connection work on a copy, so the connection catalog is not held during a provider call.
 * The token and parameter handlers work on state in memory, under the lock of the slot they use.
 */
#include "application/connections/connection_models.hpp"
#include "application/connections/connection_rules.hpp"
#include "application/connections/connection_test.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "commands/connections/connection_command_support.hpp"
#include "commands/connections/connection_commands.hpp"
#include "config/request_param_views.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::connections {

using infrastructure::locale::translate_key;
namespace support = connection_support;

namespace {

// Returns a copy, not a pointer, because the lock ends with this function. A missing catalog, a
// failed lock and an unknown id each come back as an error the caller can return as it is.
ArgResult<domain::ConnectionDefinition> copy_connection(CommandContext& ctx, const state::AppState& state,
                                                        const std::string& id) {
    auto slot = support::need(state.connection_catalog, "Connection catalog");
    if (!slot) return tl::unexpected<json>(slot.error());
    auto catalog = infrastructure::catalogs::lock_connection_catalog(**slot);
    if (!catalog) return tl::unexpected<json>(json(catalog.error()));
    // The pointer leads into the locked list; the return below copies from it before the local
    // lock is destroyed.
    const auto* found = application::connections::find_connection_by_id((*catalog)->connections, id);
    if (!found) return tl::unexpected<json>(json(translate_key("error.conn_not_found")));
    return *found;
}

CommandResult test_connection(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(message, ctx.arg<std::string>("testMessage"));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(connection, copy_connection(ctx, *state, connection_id));
    QVX_TRY_ARG(secrets, support::need(state->secret_store, "Secret store"));
    QVX_TRY_ARG(registry, support::need(state->provider_registry, "Provider registry"));
    // A test is a provider call like any other: counted against the daily limit.
    infrastructure::catalogs::ApiCallCounterSlot* counter = state->api_call_counter.get();
    // Declared outside the branch so that the raw pointer stays valid until the test has run.
    // Calls counted here are not stored back into the state, so the next test without a shared
    // counter starts with a fresh one.
    std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> fallback_counter;
    if (!counter) {
        fallback_counter = infrastructure::catalogs::make_api_call_counter_slot({});
        counter = fallback_counter.get();
    }
    auto reply =
        application::connections::run_connection_test(connection, message, *secrets, *registry, *state->settings, *counter);
    if (!reply) return reject(reply.error());
    return *reply;
}

CommandResult unload_ollama_model(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(connection, copy_connection(ctx, *state, connection_id));
    // The qualified name is needed: unqualified, it would find this handler instead of the
    // function that does the unloading.
    if (auto done = application::connections::unload_ollama_model(connection); !done) return reject(done.error());
    return json("ok");
}

CommandResult get_connection_token_stats(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(slot, support::need(state->token_tracker, "Token tracker"));
    // Filled under the lock and converted to JSON after the block, so the tracker is held just for
    // the copy.
    std::unordered_map<std::string, infrastructure::catalogs::ConnectionTokenStats> copy;
    {
        auto tracker = infrastructure::catalogs::lock_token_usage_tracker(*slot);
        if (!tracker) return reject(tracker.error());
        copy = (*tracker)->store.by_connection;
    }
    return infrastructure::catalogs::token_stats_map_to_json(copy);
}

CommandResult reset_connection_token_stats(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(slot, support::need(state->token_tracker, "Token tracker"));
    // Held until the handler returns, because the reset changes the tracker in place.
    auto tracker = infrastructure::catalogs::lock_token_usage_tracker(*slot);
    if (!tracker) return reject(tracker.error());
    infrastructure::catalogs::reset_connection_token_stats(**tracker, connection_id);
    return json("ok");
}

// Builds the parameter views for one provider and model. An unknown provider is no error: the
// views stay empty and the reply is an empty array.
CommandResult get_request_params(CommandContext& ctx) {
    QVX_TRY_ARG(provider_id, ctx.arg<std::string>("providerId"));
    QVX_TRY_ARG(model_id, ctx.arg<std::string>("modelId"));
    // Applies when authMethod is absent or null, so OAuth-only parameters are left out by default.
    // A value that is present but unreadable is rejected.
    domain::AuthMethod auth = domain::AuthMethod::ApiKey;
    if (ctx.args().contains("authMethod") && !ctx.args()["authMethod"].is_null()) {
        auto read = domain::auth_method_from_value(ctx.args()["authMethod"]);
        if (!read) return reject(support::invalid_args(ctx, "authMethod", read.error()).get<std::string>());
        auth = *read;
    }
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(slot, support::need(state->provider_registry, "Provider registry"));
    std::vector<config::RequestParamView> views;
    {
        auto registry = application::providers::lock_provider_registry(*slot);
        if (!registry) return reject(registry.error());
        const auto* preset = (*registry)->find_provider_preset(provider_id);
        if (preset) {
            std::vector<domain::RequestParamSpec> kept;
            for (const auto& spec : preset->request_params) {
                // The two filters are independent: a spec marked both local_only and oauth_only is
                // kept just for a local preset used with OAuth2.
                if (spec.local_only && !preset->is_local) continue;
                if (spec.oauth_only && auth != domain::AuthMethod::OAuth2) continue;
                kept.push_back(spec);
            }
            views = config::build_request_param_views(kept, model_id);
        }
    }
    json reply = json::array();
    for (const auto& view : views) reply.push_back(config::request_param_view_to_json(view));
    return reply;
}

CommandResult list_provider_models(CommandContext& ctx) {
    QVX_TRY_ARG(raw, ctx.arg<json>("request"));
    // The request arrives as raw JSON, and its shape is checked here before any slot is looked up.
    auto request = application::connections::list_models_request_from_value(raw);
    if (!request) return reject(support::invalid_args(ctx, "request", request.error()).get<std::string>());
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(registry, support::need(state->provider_registry, "Provider registry"));
    QVX_TRY_ARG(catalog, support::need(state->connection_catalog, "Connection catalog"));
    QVX_TRY_ARG(secrets, support::need(state->secret_store, "Secret store"));
    QVX_TRY_ARG(cache, support::need(state->model_list_cache, "Model catalog"));
    auto reply = application::connections::list_provider_models(*request, {*registry, *catalog, *secrets, *cache});
    if (!reply) return reject(reply.error());
    return *reply;
}

}  // namespace

// The handlers that may wait on a provider are added as async, those that work on memory alone as
// sync.
void register_connection_tool_commands(CommandTable& table) {
    table.add_async("test_connection", test_connection);
    table.add_async("unload_ollama_model", unload_ollama_model);
    table.add_sync("get_connection_token_stats", get_connection_token_stats);
    table.add_sync("reset_connection_token_stats", reset_connection_token_stats);
    table.add_sync("get_request_params", get_request_params);
    table.add_async("list_provider_models", list_provider_models);
}

}  // namespace qvx::commands::connections
