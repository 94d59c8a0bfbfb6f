/*
 * Runs chat and transcription calls through the same steps: count the call against the daily
 * limit, log its shape, call the provider, then reword a failure before logging and returning it.
 * record_api_call checks and raises the shared counter under one lock, so two runs cannot both
 * take the last free call. A refusal there is returned as it is, and the provider is not called.
 * classify_provider_error works on the message text alone, so its result depends on the wording
 * the provider used.
 */
#include "application/pipeline/provider_calls.hpp"

#include <array>
#include <charconv>

#include "application/action_orchestrator/action_error.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/regex.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace qvx::application::pipeline {

using domain::ActionErrorKind;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;

namespace {

// Entries must be lower case, since they are matched against lowered text. The array size must
// equal the number of entries: a larger one would add empty views, and an empty needle is found in
// every text. The same holds for kQuotaWords.
constexpr std::array<std::string_view, 8> kUnsupportedParamPhrases = {
    "unsupported_value",           "unsupported value",        "unsupported_parameter",
    "unsupported parameter",       "unrecognized request argument", "unknown parameter",
    "extra inputs are not permitted", "is not supported with this model"};
constexpr std::array<std::string_view, 5> kQuotaWords = {"quota", "insufficient_quota", "billing",
                                                         "resource_exhausted", "budget"};
// Matches both header and JSON spellings: "Retry-After: 30" gives 30, and "retry_after": 20 gives
// 20.
constexpr std::string_view kRetryAfterPattern = R"re((?i)retry.?after["\s:]+(\d+))re";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (auto n : needles)
        if (contains(text, n)) return true;
    return false;
}

// Tests ASCII white space only and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every run of white space as one space, none at either end.
std::string flatten_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (unsigned char c : text) {
        if (is_space(c)) {
            // The space is only noted here and written before the next visible character. Leading
            // white space is not noted because out is still empty, and trailing white space is
            // never written: "  a \n b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += static_cast<char>(c);
    }
    return out;
}

// Uses replace_all_with only to visit the matches; the replaced text is thrown away and each match
// is returned unchanged. The first number that fits 64 bits wins; one that overflows leaves
// seconds empty, so a later match can still set it.
std::optional<std::uint64_t> retry_after_seconds(std::string_view flat) {
    auto re = Regex::compile(kRetryAfterPattern);
    if (!re) return std::nullopt;
    std::optional<std::uint64_t> seconds;
    (void)re->replace_all_with(flat, [&](const Regex::Match& m) {
        if (!seconds) {
            if (auto digits = m.group(1)) {
                std::uint64_t value = 0;
                auto [ptr, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
                if (ec == std::errc() && ptr == digits->data() + digits->size()) seconds = value;
                else seconds = std::nullopt;
            }
        }
        return std::string(m.group(0).value_or(""));
    });
    return seconds;
}

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : std::string("None");
}

std::string usage_text(const std::optional<domain::TokenUsage>& usage) {
    if (!usage) return "None";
    return fmt::format("Some(prompt_tokens={}, completion_tokens={}, total_tokens={})", usage->prompt_tokens,
                       usage->completion_tokens, usage->total_tokens);
}

void log_provider_error(std::string_view tag, const domain::ProviderError& error) {
    // Leaves early so that cutting and redacting the text costs nothing when debug logging is off.
    if (!log::would_log(log::Level::Debug)) return;
    log::debug("[{}] error: category={}, message=\"{}\"", tag,
               action_orchestrator::action_error_kind_variant_name(error.kind),
               loggable_provider_text(error.message));
}

}  // namespace

std::string loggable_provider_text(std::string_view text) {
    return redact_secrets(infrastructure::providers::cut_chars(text, infrastructure::providers::kErrorDetailChars));
}

// The caller must hold the counter's lock, as this may reset the day and the count. With a limit
// of 3, counts 0, 1 and 2 pass and a count of 3 is refused; a limit of 0 refuses every call.
Result<void> check_daily_api_limit(infrastructure::catalogs::ApiCallCounter& counter, std::uint32_t limit) {
    const std::string today = infrastructure::catalogs::local_date_of(*counter.clock);
    // Compares for difference, not for a later day, so a clock set back to another date also
    // starts the count again.
    if (today != counter.day) {
        counter.day = today;
        counter.count = 0;
    }
    if (counter.count >= limit) {
        std::string text = translate_key("error.daily_api_limit_reached");
        text = fill_placeholder(text, "{used}", std::to_string(counter.count));
        return fail(fill_placeholder(text, "{limit}", std::to_string(limit)));
    }
    return ok();
}

std::optional<domain::ProviderError> record_api_call(bool is_local, infrastructure::catalogs::ApiCallCounterSlot& slot,
                                                     std::uint32_t limit, std::string_view operation) {
    if (is_local) return std::nullopt;
    auto guard = slot.lock();
    if (!guard) return domain::ProviderError{guard.error(), std::nullopt, ActionErrorKind::ProviderError, {}};
    infrastructure::catalogs::ApiCallCounter& counter = **guard;
    if (auto allowed = check_daily_api_limit(counter, limit); !allowed)
        return domain::ProviderError{allowed.error(), std::nullopt, ActionErrorKind::ApiLimitError, {}};
    // Counted before the provider is called, so a call that then fails still uses up one. A failed
    // save only warns: the count in memory stands and the call goes ahead.
    counter.count += 1;
    if (auto saved = infrastructure::catalogs::save_api_call_counter(counter); !saved)
        log::warn("[http-safety] could not save the API call counter: {}", saved.error());
    log::debug("[http-safety] API call recorded ({})", operation);
    return std::nullopt;
}

void classify_provider_error(domain::ProviderError& error) {
    const std::string lower = infrastructure::catalogs::unicode_lower(error.message);
    // Checked before 429, so a text that fits both is treated as a rejected field. This branch
    // changes the message only and leaves error.kind as it was.
    if (contains(lower, "400") && contains_any(lower, kUnsupportedParamPhrases)) {
        error.message = fill_placeholder(translate_key("error.request_param_unsupported"), "{error}", error.message);
        return;
    }
    if (!contains(lower, "429")) return;
    const std::string flat = flatten_whitespace(error.message);
    // Quota words win over a retry time: a 429 that mentions billing and also says "retry after
    // 30" is reported as exhausted quota, without the seconds.
    if (contains_any(lower, kQuotaWords)) {
        error.message = fill_placeholder(translate_key("error.api_quota_exhausted"), "{error}", flat);
    } else if (auto seconds = retry_after_seconds(flat)) {
        // The seconds go in before the provider's text, so a "{seconds}" inside that text is not
        // taken for the placeholder.
        std::string text = fill_placeholder(translate_key("error.api_rate_limit_retry_after"), "{seconds}",
                                            std::to_string(*seconds));
        error.message = fill_placeholder(text, "{error}", flat);
    } else {
        error.message = fill_placeholder(translate_key("error.api_rate_limit"), "{error}", flat);
    }
    // Reached by all three 429 cases, so callers can recognise a limit by its kind without reading
    // the message.
    error.kind = ActionErrorKind::ApiLimitError;
}

domain::ProviderResult<domain::ChatReply> provider_chat(std::vector<domain::ProviderMessage> messages,
                                                        domain::AiProvider& provider,
                                                        const domain::ProviderConfig& config,
                                                        infrastructure::catalogs::ApiCallCounterSlot& counter,
                                                        std::uint32_t limit) {
    if (auto refused = record_api_call(config.is_local, counter, limit, "chat"))
        return tl::unexpected<domain::ProviderError>(std::move(*refused));
    // The shape has to be built before the call, because messages is moved into provider.chat. The
    // loop is skipped when debug logging is off.
    if (log::would_log(log::Level::Debug)) {
        std::string shape;
        for (const auto& m : messages) {
            if (!shape.empty()) shape += ", ";
            shape += fmt::format("{{role={}, content_len={}, has_image={}, has_audio={}}}", m.role, m.content.size(),
                                 m.image.has_value(), m.audio.has_value());
        }
        log::debug("[provider_chat] request: model={}, endpoint={}, messages=[{}]", config.model,
                   optional_text(config.endpoint), shape);
    }
    auto reply = provider.chat(std::move(messages), config);
    if (reply) {
        log::debug("[provider_chat] response: text_len={}, tokens={}", reply->text.size(), usage_text(reply->usage));
        return reply;
    }
    // Reworded before it is logged, so the log shows the same message the caller gets, though cut
    // and redacted.
    classify_provider_error(reply.error());
    log_provider_error("provider_chat", reply.error());
    return reply;
}

domain::ProviderResult<std::string> provider_transcribe(domain::AiProvider& provider,
                                                        const std::filesystem::path& audio_path,
                                                        const domain::ProviderConfig& config,
                                                        infrastructure::catalogs::ApiCallCounterSlot& counter,
                                                        std::uint32_t limit) {
    // Uses the same counter as chat, so both kinds of call draw on one daily limit.
    if (auto refused = record_api_call(config.is_local, counter, limit, "transcribe"))
        return tl::unexpected<domain::ProviderError>(std::move(*refused));
    log::debug("[provider_transcribe] request: model={}, endpoint={}, audio_path={}", config.model,
               optional_text(config.endpoint), audio_path.string());
    auto reply = provider.transcribe(audio_path, config);
    if (reply) {
        log::debug("[provider_transcribe] response: text_len={}", reply->size());
        return reply;
    }
    classify_provider_error(reply.error());
    log_provider_error("provider_transcribe", reply.error());
    return reply;
}

}  // namespace qvx::application::pipeline
