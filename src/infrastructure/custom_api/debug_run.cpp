/*
 * Runs a configuration's steps in order over one shared variable context and turns each step
 * reached into a JSON record. The request is rendered for display first; execute_custom_api_step
 * then does the real work, and what it leaves in the context is read back for the record and seen
 * by later steps. A mask built once from the vault values is laid over the preview texts before
 * they are stored. The loop stops after the last step or as soon as a step's outcome ends the run.
 */
#include "infrastructure/custom_api/debug_run.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace qvx::infrastructure::custom_api {

namespace {

using DebugJson = nlohmann::ordered_json;

// Replaces every non-empty vault value in a preview text.
class VaultMask {
public:
    // Values are taken from the context, not from the declarations, so a test value typed over a
    // vault variable is masked as well. Values under three bytes are not collected; replacing a
    // single letter, for instance, would break up unrelated words all through a preview.
    VaultMask(const CustomApiConfig& config, const CustomApiContext& context) {
        for (const auto& v : config.variables) {
            if (v.source != CustomApiVariableSource::Vault) continue;
            auto it = context.find(v.name);
            if (it != context.end() && it->second.size() >= 3) values_.push_back(it->second);
        }
    }
    std::string apply(std::string text) const {
        for (const auto& value : values_) {
            // The search resumes 10 characters on, the length of "[REDACTED]", so inserted text is
            // not searched again for the same value. A value such as "ACT" would otherwise be
            // found inside its own replacement and the loop would not end.
            for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 10))
                text.replace(at, value.size(), "[REDACTED]");
        }
        return text;
    }

private:
    std::vector<std::string> values_;
};

// An array of key/value objects instead of one object keeps the order of the pairs and lets a
// repeated header name appear more than once.
DebugJson key_values(const std::vector<std::pair<std::string, std::string>>& pairs, const VaultMask& mask) {
    DebugJson list = DebugJson::array();
    for (const auto& [k, v] : pairs) {
        DebugJson entry = DebugJson::object();
        entry["key"] = k;
        entry["value"] = mask.apply(v);
        list.push_back(std::move(entry));
    }
    return list;
}

// Falls back in two stages: if the URL rendering fails, the template is rendered as plain text,
// and if that fails too, its error text is shown in place of the URL.
std::string request_url_preview(const CustomApiStep& step, const CustomApiContext& context,
                                const std::set<std::string>& configured) {
    auto url = render_url_template(step.url, context, configured);
    if (url) return *url;
    auto text = render_template(step.url, context, false);
    return text ? *text : text.error();
}

// Null stands for a step without a body. Multipart bodies are only summed up by their part count,
// such as "[multipart/form-data: 2 parts]", and their parts are not rendered.
DebugJson request_body_preview(const CustomApiStep& step, const CustomApiContext& context) {
    const std::string type = step.body_content_type.value_or("application/json");
    if (step.body_content_type && step.body_content_type->find("multipart/form-data") != std::string::npos) {
        if (!step.multipart_parts) return nullptr;
        return "[multipart/form-data: " + std::to_string(step.multipart_parts->size()) + " parts]";
    }
    if (!step.body) return nullptr;
    // JSON mode applies to a content type with "json" anywhere in it, such as
    // "application/problem+json", and to a missing one, which counts as "application/json".
    const bool json = type.find("json") != std::string::npos;
    auto body = render_template(*step.body, context, json);
    return providers::cut_chars(body ? *body : body.error(), kDebugBodyPreviewChars);
}

}  // namespace

nlohmann::ordered_json debug_custom_api_config(const CustomApiConfig& config,
                                               const std::map<std::string, std::string>& test_variables,
                                               const StepHttp& http, const CountCustomApiCall& count_call) {
    // The order matters: the built-ins start out empty, declared defaults fill only names not yet
    // in the context, and test values then overwrite anything, built-ins included.
    CustomApiContext context = build_custom_api_variables("", "", "", "", std::nullopt, "", 0.7);
    apply_custom_api_variable_defaults(context, config.variables);
    for (const auto& [name, value] : test_variables) context[name] = value;
    auto present = [&](const char* name) {
        auto it = context.find(name);
        return it != context.end() && !it->second.empty();
    };
    // Both flags were set to "false" from the empty inputs above, so they are worked out again now
    // that a test image or recording may be present. This also replaces a test value given for a
    // flag itself.
    context["has_image"] = present("image_base64") ? "true" : "false";
    context["has_audio"] = present("audio_base64") ? "true" : "false";
    const VaultMask mask(config, context);
    // A test value typed over a variable is run-time text like the prompt.
    StepHttp step_http = http;
    step_http.configured_variables = configured_variable_names(config.variables, context);
    // The name is dropped even if the typed value equals the default, a case in which
    // configured_variable_names still lists it.
    for (const auto& [name, value] : test_variables) step_http.configured_variables.erase(name);

    // Calling an empty std::function throws, so a missing counter is replaced by one that refuses
    // no call.
    const CountCustomApiCall count = count_call ? count_call : CountCustomApiCall([](std::size_t, std::optional<std::uint32_t>) {
        return std::optional<domain::ProviderError>();
    });

    DebugJson records = DebugJson::array();
    for (std::size_t i = 0; i < config.steps.size(); ++i) {
        const auto& step = config.steps[i];
        // Step numbers in variable names start at 1 while step_index starts at 0: the second step
        // has step_index 1 and its extractions lie under "steps.2.".
        const std::size_t n = i + 1;
        const auto started = http.clock->monotonic_now();
        // The request preview is made before the step runs, from the context it sees.
        const std::string url = mask.apply(request_url_preview(step, context, step_http.configured_variables));
        DebugJson headers = key_values(redact_secret_fields(step.headers, context, custom_api_body_kind(step)), mask);
        DebugJson body = request_body_preview(step, context);
        if (body.is_string()) body = mask.apply(body.get<std::string>());

        auto done = execute_custom_api_step(step, n, step_http, context, count);

        DebugJson record = DebugJson::object();
        record["step_index"] = i;
        record["step_name"] = step.name;
        record["skipped"] = done.skipped;
        record["request_url"] = url;
        record["request_method"] = std::string(method_display_name(step.method));
        // A skipped step sent nothing, so headers and body are emptied here; the URL preview stays
        // in the record.
        record["request_headers"] = done.skipped ? DebugJson::array() : headers;
        record["request_body"] = done.skipped ? DebugJson(nullptr) : body;
        if (done.response) {
            record["response_status"] = done.response->status;
        } else {
            record["response_status"] = nullptr;
        }
        record["response_headers"] = DebugJson::array();
        record["response_body_preview"] =
            done.response ? DebugJson(mask.apply(redact_secrets(providers::cut_chars(done.response->body, kDebugBodyPreviewChars))))
                          : DebugJson(nullptr);
        DebugJson extracted = DebugJson::array();
        if (!done.skipped) {
            for (const auto& x : step.extract) {
                auto it = context.find("steps." + std::to_string(n) + "." + x.variable_name);
                if (it == context.end()) continue;
                DebugJson entry = DebugJson::object();
                entry["key"] = x.variable_name;
                entry["value"] = mask.apply(providers::cut_chars(it->second, kDebugExtractionPreviewChars));
                extracted.push_back(std::move(entry));
            }
        }
        record["extracted_variables"] = std::move(extracted);
        // The clock was read before the previews were rendered, so the time covers them and every
        // iteration of a loop step.
        record["duration_ms"] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(http.clock->monotonic_now() - started).count());
        record["error"] = done.error ? DebugJson(mask.apply(done.limit_hit ? done.error->message
                                                                    : redact_secrets(done.error->message)))
                                     : DebugJson(nullptr);
        record["loop_iterations"] = done.skipped || !done.loop_iterations ? DebugJson(nullptr) : DebugJson(*done.loop_iterations);
        records.push_back(std::move(record));
        // Tested after the record is stored, so the step that ends the run is still listed.
        if (done.ends_run(step)) break;
    }
    return records;
}

}  // namespace qvx::infrastructure::custom_api
