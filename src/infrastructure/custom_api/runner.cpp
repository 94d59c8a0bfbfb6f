/*
 * Executes a custom API configuration as a small program whose steps share one map of text
 * variables. chat() fills the map from the messages and the connection settings, adds the declared
 * defaults, runs the steps in order and returns the variable named by result_from. Each step goes
 * through execute_custom_api_step, which tests the condition, asks the call counter, sends the
 * request under a time limit and repeats this for loops. Results travel between steps only through
 * the map, under names such as "steps.2.token". transcribe() is a thin layer that hands a
 * recording to chat().
 */
#include "infrastructure/custom_api/runner.hpp"

#include <algorithm>
#include <array>

#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "infrastructure/custom_api/encoding.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace qvx::infrastructure::custom_api {

namespace {

using domain::ActionErrorKind;

// Declared defaults are ignored for these names. "model" is not among them, so a configuration can
// supply a default model.
constexpr std::array<std::string_view, 8> kProtectedNames{"prompt",    "system_prompt", "image_base64", "has_image",
                                                          "audio_base64", "has_audio",  "api_key",      "temperature"};

std::string trim_unicode_blanks(std::string_view s) {
    // Gives the byte length of the blank character at the start of the text, or 0 if there is
    // none. Besides ASCII blanks it knows several UTF-8 sequences of two and three bytes, among
    // them the no-break space and the ideographic space.
    auto blank_at_front = [&](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) return 2;
        if (t.starts_with("\xE3\x80\x80") || t.starts_with("\xE2\x80\xA8") || t.starts_with("\xE2\x80\xA9")) return 3;
        if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80 &&
            static_cast<unsigned char>(t[2]) >= 0x80 && static_cast<unsigned char>(t[2]) <= 0x8A)
            return 3;
        return 0;
    };
    while (std::size_t k = blank_at_front(s)) s.remove_prefix(k);
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s.back());
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            s.remove_suffix(1);
            continue;
        }
        bool removed = false;
        // UTF-8 cannot be read backwards directly, so the last 2 and then the last 3 bytes are
        // tried as one blank. The match must cover exactly k bytes; a tail that merely begins with
        // a blank does not count.
        for (std::size_t k : {2u, 3u}) {
            if (s.size() >= k && blank_at_front(s.substr(s.size() - k)) == k) {
                s.remove_suffix(k);
                removed = true;
                break;
            }
        }
        if (!removed) break;
    }
    return std::string(s);
}

// A condition that cannot be rendered (past the size limit) is false.
bool condition_holds(const std::string& tmpl, const CustomApiContext& variables, std::string* value_out) {
    auto rendered = render_template(tmpl, variables, false);
    if (!rendered) log::warn("[CustomAPI] Condition not evaluated: {}", rendered.error());
    std::string value = rendered ? trim_unicode_blanks(*rendered) : std::string();
    if (value_out) *value_out = value;
    return is_truthy_template_value(value);
}

// Whole numbers lose their fraction, so "1.0" becomes "1", while "0.7" stays as it is.
std::string shortest_decimal(double v) {
    std::string text = json::format_f64(v);
    if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

// One request of the step under its time limit.
domain::ProviderResult<StepResponse> timed_step(const CustomApiStep& step, std::size_t n, const StepHttp& http,
                                                CustomApiContext& variables, std::optional<std::uint32_t> iteration) {
    const std::uint64_t seconds = step_timeout_seconds(step);
    // Capped at 365 days, 31,536,000 seconds, before the multiplication, so a huge configured
    // value cannot overflow when turned into milliseconds. The timeout message still gets the
    // uncapped seconds.
    const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(seconds, 86'400ull * 365) * 1000);
    auto result = run_custom_api_step(step, n, http, variables, limit);
    // The marker kStepTimedOut is swapped for an error that carries the step number, the limit and
    // the loop iteration. Other errors pass through unchanged.
    if (!result && result.error().detail == std::optional<std::string>(kStepTimedOut))
        return tl::unexpected(custom_api_step_timeout_error(step, n, seconds, iteration));
    return result;
}

}  // namespace

CustomApiContext build_custom_api_variables(const std::string& prompt, const std::string& image_base64,
                                            const std::string& audio_base64, const std::string& system_prompt,
                                            const std::optional<std::string>& model, const std::string& api_key,
                                            double temperature) {
    CustomApiContext v;
    v["prompt"] = prompt;
    v["image_base64"] = image_base64;
    v["has_image"] = image_base64.empty() ? "false" : "true";
    v["audio_base64"] = audio_base64;
    v["has_audio"] = audio_base64.empty() ? "false" : "true";
    v["system_prompt"] = system_prompt;
    // With no model, or an empty one, the name is left out of the map instead of being set to "",
    // because apply_custom_api_variable_defaults fills only names that are absent.
    if (model && !model->empty()) v["model"] = *model;
    v["api_key"] = api_key;
    v["temperature"] = shortest_decimal(temperature);
    return v;
}

void apply_custom_api_variable_defaults(CustomApiContext& variables, const std::vector<CustomApiVariable>& declared) {
    for (const auto& d : declared) {
        if (d.source == CustomApiVariableSource::Builtin || !d.default_value) continue;
        if (std::find(kProtectedNames.begin(), kProtectedNames.end(), d.name) != kProtectedNames.end()) continue;
        // try_emplace keeps a value that is already there, so run-time values win over defaults,
        // and of two declarations with the same name the first one counts.
        variables.try_emplace(d.name, *d.default_value);
    }
}

// Lists the variables whose current value still equals their declared default, which means the
// text comes from the configuration and not from the run. It has to be called after the defaults
// are applied; before that, names filled by a default would be absent and so not listed.
std::set<std::string> configured_variable_names(const std::vector<CustomApiVariable>& declared,
                                                const CustomApiContext& variables) {
    std::set<std::string> names;
    for (const auto& d : declared) {
        if (d.source == CustomApiVariableSource::Builtin || !d.default_value) continue;
        if (std::find(kProtectedNames.begin(), kProtectedNames.end(), d.name) != kProtectedNames.end()) continue;
        auto it = variables.find(d.name);
        if (it != variables.end() && it->second == *d.default_value) names.insert(d.name);
    }
    return names;
}

void record_custom_api_step_error(CustomApiContext& variables, CustomApiOnError on_error, std::size_t n,
                                  const std::string& text) {
    // Only a step set to Continue leaves its error text behind, for instance under
    // "steps.2.__error", where later templates can read it.
    if (on_error == CustomApiOnError::Continue) variables["steps." + std::to_string(n) + ".__error"] = text;
}

// Runs one step, with all its loop iterations, and reports the outcome without deciding whether
// the run goes on. A refusal by count_call is marked with limit_hit and is not recorded as a step
// error, so the callers can tell it from a failed request.
StepExecution execute_custom_api_step(const CustomApiStep& step, std::size_t n, const StepHttp& http,
                                      CustomApiContext& variables, const CountCustomApiCall& count_call) {
    StepExecution out;
    // Tested before the counter is asked, so a skipped step uses up no call. For a loop it is
    // tested once, ahead of the first iteration.
    if (step.condition) {
        std::string value;
        if (!condition_holds(*step.condition, variables, &value)) {
            log::info("[CustomAPI] Step {} '{}' skipped (condition evaluated to '{}')", n, step.name, value);
            out.skipped = true;
            return out;
        }
    }
    if (!step.loop_config) {
        if (auto refused = count_call(n, std::nullopt)) {
            out.error = std::move(*refused);
            out.limit_hit = true;
            return out;
        }
        auto result = timed_step(step, n, http, variables, std::nullopt);
        if (result) {
            out.response = std::move(*result);
        } else {
            record_custom_api_step_error(variables, step.on_error, n, result.error().message);
            out.error = std::move(result.error());
        }
        return out;
    }

    const auto& loop = *step.loop_config;
    // max_iterations is cut to kMaxLoopIterations. With 0 nothing is sent, and the outcome has
    // neither a response nor an error.
    const std::uint32_t iterations = std::min(loop.max_iterations, kMaxLoopIterations);
    const bool append = loop.result_mode == ResultMode::Append;
    // One list per extraction, matched by position in step.extract.
    std::vector<std::vector<std::string>> collected(step.extract.size());
    out.loop_iterations = 0;
    for (std::uint32_t i = 0; i < iterations; ++i) {
        // Templates see the index from 0, while the counter, the log and the timeout error use the
        // iteration number from 1.
        variables["loop_index"] = std::to_string(i);
        out.loop_iterations = i + 1;
        if (auto refused = count_call(n, i + 1)) {
            out.error = std::move(*refused);
            out.limit_hit = true;
            break;
        }
        log::info("[CustomAPI] Step {} '{}' loop iteration {}/{}", n, step.name, i + 1, iterations);
        auto result = timed_step(step, n, http, variables, i + 1);
        if (!result) {
            record_custom_api_step_error(variables, step.on_error, n, result.error().message);
            out.error = std::move(result.error());
            // Leaves the loop but not the function, so values gathered so far are still joined and
            // loop_index is removed. The response of the last good iteration also stays in the
            // outcome, next to the error.
            break;
        }
        out.response = std::move(*result);
        out.error.reset();
        if (append) {
            for (std::size_t x = 0; x < step.extract.size(); ++x) {
                // The variable holds a single iteration's value at this point, so it has to be
                // copied before the next request can overwrite it.
                auto it = variables.find("steps." + std::to_string(n) + "." + step.extract[x].variable_name);
                if (it != variables.end()) collected[x].push_back(it->second);
            }
        }
        // Tested after the request, so the iteration that ends the loop has run and its values are
        // already collected. In append mode the condition sees the latest value alone, not the
        // joined text.
        if (loop.break_when) {
            std::string value;
            if (condition_holds(*loop.break_when, variables, &value)) {
                log::info("[CustomAPI] Step {} loop breaking (break_when='{}' evaluated to '{}')", n, *loop.break_when,
                          value);
                break;
            }
        }
    }
    if (append) {
        for (std::size_t x = 0; x < step.extract.size(); ++x) {
            // An extraction that never gave a value keeps its variable as it is instead of getting
            // an empty one. Otherwise the values are joined by line breaks: "a" and "b" become
            // "a\nb".
            if (collected[x].empty()) continue;
            std::string joined;
            for (std::size_t k = 0; k < collected[x].size(); ++k) joined += (k ? "\n" : "") + collected[x][k];
            variables["steps." + std::to_string(n) + "." + step.extract[x].variable_name] = std::move(joined);
        }
    }
    // Removed so that steps after the loop do not see a leftover index.
    variables.erase("loop_index");
    return out;
}

CustomApiProvider::CustomApiProvider(CountCustomApiCall count_call, StepHttp http)
    : count_call_(std::move(count_call)), http_(std::move(http)) {}

// Builds the variables, checks the program and runs it. A missing, unreadable, empty or oversized
// configuration is reported as MissingConfig before any request is sent.
domain::ProviderResult<domain::ChatReply> CustomApiProvider::chat(std::vector<domain::ProviderMessage> messages,
                                                                  const domain::ProviderConfig& config) {
    auto field = std::find_if(config.custom_fields.begin(), config.custom_fields.end(),
                              [](const domain::CustomRequestField& f) { return f.name == kCustomApiConfigField; });
    if (field == config.custom_fields.end() || field->value.empty())
        return domain::provider_failure(
            "Custom API config not found. The connection must have a custom_api_config configured.",
            ActionErrorKind::MissingConfig);
    auto program = parse_custom_api_config_json(field->value);
    if (!program)
        return domain::provider_failure("Failed to parse Custom API config: " + program.error(),
                                        ActionErrorKind::MissingConfig);

    const domain::ProviderMessage* system = nullptr;
    // The first system message counts, and only if the connection has no system prompt of its own.
    for (const auto& m : messages)
        if (m.role == "system") {
            system = &m;
            break;
        }
    std::string prompt, image, audio;
    auto user = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) { return m.role == "user"; });
    if (user != messages.rend()) {
        // user is a reverse iterator, and std::prev(user.base()) is the same message seen
        // forwards. For user A, assistant B, user C it points at C, so the transcript is built
        // from A and B and C becomes the new message. Image and recording are taken from C alone.
        std::vector<domain::ProviderMessage> before(messages.begin(), std::prev(user.base()));
        auto lines = format_chat_transcript_lines(before);
        std::string transcript;
        for (std::size_t i = 0; i < lines.size(); ++i) transcript += (i ? "\n\n" : "") + lines[i];
        prompt = transcript.empty() ? user->content
                                    : "Conversation so far:\n\n" + transcript + "\n\nNew message:\n" + user->content;
        image = user->image.value_or("");
        audio = user->audio.value_or("");
    }
    // Only the length of the API key is logged, here and below, not the key.
    log::info("[CustomAPI] Context init: model_id='{}', api_key_len={}, temperature={}", config.model,
              config.api_key.size(), config.temperature);
    std::string system_prompt = config.system_prompt ? *config.system_prompt : system ? system->content : "";
    auto variables = build_custom_api_variables(prompt, image, audio, system_prompt, config.model, config.api_key,
                                                config.temperature);
    apply_custom_api_variable_defaults(variables, program->variables);
    auto model = variables.find("model");
    log::info("[CustomAPI] Resolved context: model='{}', api_key_len={}, vars={}",
              model == variables.end() ? std::string("<MISSING>") : model->second, variables["api_key"].size(),
              program->variables.size());

    const auto& steps = program->steps;
    if (steps.empty())
        return domain::provider_failure("Custom API config has no steps defined", ActionErrorKind::MissingConfig);
    if (steps.size() > kMaxCustomApiSteps)
        return domain::provider_failure("Custom API config has " + std::to_string(steps.size()) + " steps (max " +
                                            std::to_string(kMaxCustomApiSteps) + ")",
                                        ActionErrorKind::MissingConfig);

    // Works on a copy, so this call's cancel handle and variable names do not end up in the
    // provider's shared settings.
    StepHttp http = http_;
    if (config.cancel) http.cancel = config.cancel;
    http.configured_variables = configured_variable_names(program->variables, variables);
    // The run's first call passes without asking count_call_, and later ones are put to it: a run
    // of three requests asks twice. Loop iterations count as calls too, and the flag starts anew
    // with each chat().
    bool first_call_counted = true;
    CountCustomApiCall count = [&](std::size_t n, std::optional<std::uint32_t> iteration) -> std::optional<domain::ProviderError> {
        if (first_call_counted) {
            first_call_counted = false;
            return std::nullopt;
        }
        return count_call_ ? count_call_(n, iteration) : std::optional<domain::ProviderError>();
    };

    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t n = i + 1;
        auto done = execute_custom_api_step(steps[i], n, http, variables, count);
        // A refused call ends the run whatever the step's on_error says, and its kind is set to
        // ApiLimitError.
        if (done.limit_hit) {
            done.error->kind = ActionErrorKind::ApiLimitError;
            return tl::unexpected(std::move(*done.error));
        }
        if (!done.error) continue;
        // Only Stop turns a failed request into a failed run. With the other settings the next
        // step runs on whatever the map holds by then.
        if (steps[i].on_error == CustomApiOnError::Stop) return tl::unexpected(std::move(*done.error));
        if (!steps[i].loop_config)
            log::warn("[CustomAPI] Step {} failed, going on ({}): {}", n,
                      steps[i].on_error == CustomApiOnError::Continue ? "Continue" : "Skip",
                      providers::network_detail(done.error->message));
    }

    auto result = variables.find(program->result_from);
    // A missing or empty result is not an error: the reply is successful with an empty text. The
    // warning lists variable names without their values, since the map also holds the API key.
    if (result == variables.end() || result->second.empty()) {
        std::string names;
        for (const auto& [name, value] : variables) names += (names.empty() ? "" : ", ") + name;
        log::warn("[CustomAPI] result_from '{}' yielded empty string. Available keys: {}", program->result_from, names);
        return domain::ChatReply{std::string(), std::nullopt};
    }
    return domain::ChatReply{result->second, std::nullopt};
}

// Wraps the recording as Base64 in a single user message, with the configured prompt as its text,
// so the same steps serve chat and transcription. Errors from reading the file and from chat() are
// passed on unchanged.
domain::ProviderResult<std::string> CustomApiProvider::transcribe(const std::filesystem::path& audio_path,
                                                                  const domain::ProviderConfig& config) {
    auto bytes = providers::read_audio_file(audio_path);
    if (!bytes) return tl::unexpected(bytes.error());
    domain::ProviderMessage message;
    message.role = "user";
    message.content = config.prompt.value_or("");
    message.audio = base64_encode(*bytes);
    message.audio_format = "wav";
    auto reply = chat({std::move(message)}, config);
    if (!reply) return tl::unexpected(reply.error());
    return std::move(reply->text);
}

}  // namespace qvx::infrastructure::custom_api
