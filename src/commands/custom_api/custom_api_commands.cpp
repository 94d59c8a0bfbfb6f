/*
 * Connects the custom API commands to the functions that do the work: a handler reads its
 * arguments, calls one of them and returns the result as JSON or its error as a rejection.
 * Configurations come in through config_arg and go out through config_reply, so commands share one
 * JSON form. The debug run is the only handler that uses the application state, for the daily call
 * limit and the call counter.
 */
#include "commands/custom_api/custom_api_commands.hpp"

#include "application/providers/custom_api_factory.hpp"
#include "core/exit_cancel.hpp"
#include "infrastructure/custom_api/debug_run.hpp"
#include "infrastructure/custom_api/import_export.hpp"

namespace qvx::commands::custom_api {

namespace ca = infrastructure::custom_api;

namespace {

// A value that is JSON but no valid configuration is reported as an error of the "config"
// argument, in the same form as a missing argument.
ArgResult<ca::CustomApiConfig> config_arg(CommandContext& ctx) {
    QVX_TRY_ARG(value, ctx.arg<json>("config"));
    auto config = ca::custom_api_config_from_value(value);
    if (!config) return tl::unexpected<json>(ctx.argument_error("config", config.error()));
    return std::move(*config);
}

// One value that is not a string refuses the whole map: {"n":"1"} is accepted, {"n":1} is not. An
// empty object is valid and gives no variables.
ArgResult<std::map<std::string, std::string>> test_variables_arg(CommandContext& ctx) {
    QVX_TRY_ARG(value, ctx.arg<json>("testVariables"));
    if (!value.is_object())
        return tl::unexpected<json>(
            ctx.argument_error("testVariables", "invalid type: " + describe_json_value(value) + ", expected a map"));
    std::map<std::string, std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_string())
            return tl::unexpected<json>(ctx.argument_error(
                "testVariables", "invalid type: " + describe_json_value(*it) + ", expected a string"));
        out[it.key()] = it->get<std::string>();
    }
    return out;
}

// The single way out for a configuration, used for imported, default and fetched ones alike.
json config_reply(const ca::CustomApiConfig& config) { return ca::custom_api_config_to_json(config); }

}  // namespace

// The two gallery handlers capture the source by value, because they run after this function has
// returned and its parameter is gone.
void register_custom_api_commands(CommandTable& table, ca::TemplateGallerySource gallery) {
    table.add_sync("import_custom_api_config", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(content, ctx.arg<std::string>("content"));
        QVX_TRY_ARG(format, ctx.arg<std::string>("format"));
        auto config = ca::import_custom_api_config(content, format);
        if (!config) return reject(std::move(config.error()));
        return config_reply(*config);
    });
    table.add_sync("serialize_custom_api_config", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(config, config_arg(ctx));
        QVX_TRY_ARG(format, ctx.arg<std::string>("format"));
        auto text = ca::serialize_custom_api_config(config, format);
        if (!text) return reject(std::move(text.error()));
        return json(std::move(*text));
    });
    table.add_sync("get_default_custom_api_config",
                   [](CommandContext&) -> CommandResult { return config_reply(ca::default_custom_api_config()); });
    table.add_async("debug_custom_api_config", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(config, config_arg(ctx));
        QVX_TRY_ARG(test_variables, test_variables_arg(ctx));
        QVX_TRY_ARG(state, ctx.app_state());
        // Read on each run, so a changed limit applies from the next debug run on.
        const std::uint32_t limit = application::providers::read_daily_api_call_limit(state->settings);
        ca::StepHttp http;
        http.clock = ctx.app().platform.clock;
        // A debug run has no cancel of its own; the program's end stops it.
        http.cancel = domain::make_cancel_flag();
        auto ends_with_program = exit_cancel::cancel_on_exit(http.cancel);
        // Debug calls go through the application's shared call counter under a name of their own,
        // together with the limit just read.
        auto count = application::providers::custom_api_call_counter(state->api_call_counter, limit, "custom-api-debug");
        // There is no rejection at this point: whatever the run returns becomes the reply.
        return json(ca::debug_custom_api_config(config, test_variables, http, count));
    });
    table.add_async("fetch_template_gallery", [gallery](CommandContext&) -> CommandResult {
        auto entries = ca::fetch_template_gallery(gallery);
        if (!entries) return reject(std::move(entries.error()));
        return ca::template_entries_to_json(*entries);
    });
    table.add_async("fetch_template", [gallery](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(url, ctx.arg<std::string>("url"));
        auto config = ca::fetch_template(gallery, url);
        if (!config) return reject(std::move(config.error()));
        return config_reply(*config);
    });
}

}  // namespace qvx::commands::custom_api
