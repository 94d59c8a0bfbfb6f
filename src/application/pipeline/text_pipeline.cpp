/*
 * Carries one text action from the clipboard to its finished output. run_text_pipeline first
 * captures the clipboard into a placeholder map; local transforms and static texts are finished
 * from that map alone. Other actions go on to choose a connection, build the provider, compose the
 * message, call the model and normalize its reply, and the first step that fails ends the run with
 * an ActionError. The helpers give back copies and release their locks on return, so none of those
 * locks is held during the provider call. That call runs on a detached thread, which lets a
 * cancelled run return at once.
 */
#include "application/pipeline/text_pipeline.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "application/connections/connection_test.hpp"
#include "application/pipeline/local_transform.hpp"
#include "application/pipeline/provider_build.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "application/pipeline/reply_normalize.hpp"
#include "infrastructure/providers/provider_errors.hpp"
#include "application/pipeline/text_limits.hpp"
#include "application/pipeline/user_message.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::pipeline {

using domain::ActionErrorKind;
using domain::ActionMode;
using domain::ClipboardMode;
using infrastructure::catalogs::trim_unicode;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;
using PipelineFailure = tl::unexpected<ActionError>;

namespace {

ActionError failure(std::string message, ActionErrorKind kind) {
    return action_orchestrator::action_error(std::move(message), kind);
}

// For failures after a connection has been chosen; adds its id and its provider's id to the error.
ActionError failure_for(std::string message, ActionErrorKind kind, const domain::ConnectionDefinition& c) {
    ActionError e = failure(std::move(message), kind);
    e.connection_id = c.connection_id;
    e.provider_id = c.provider_id;
    return e;
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

// Blank text becomes nullopt, so later code can test the optional alone. Text that is not blank
// comes back untrimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
    if (!s || is_blank(*s)) return std::nullopt;
    return s;
}

// The pointer refers into the catalog and is valid only while the caller holds the catalog's lock.
const domain::ConnectionDefinition* find_connection(const domain::ConnectionCatalog& catalog, const std::string& id) {
    for (const auto& c : catalog.connections)
        if (c.connection_id == id) return &c;
    return nullptr;
}

struct CapturedInput {
    // On success "clipboard" is present, if only as an empty string; "image_base64" exists only
    // when an image was read and encoded.
    PlaceholderMap map;
};

// Steps 1 to 4: the clipboard's text (and image) under the clipboard reader's lock.
tl::expected<CapturedInput, ActionError> capture_input(const PipelineContext& context,
                                                       const domain::ActionDefinition& action) {
    CapturedInput captured;
    // Held to the end of the function, so the text and the image are read under one lock.
    auto guard = context.clipboard->lock();
    if (!guard) return PipelineFailure(failure(guard.error(), ActionErrorKind::Unknown));
    if (action.clipboard_mode == ClipboardMode::Exclude) {
        log::info("clipboard_mode=exclude — clipboard excluded from pipeline");
        captured.map["clipboard"] = "";
        return captured;
    }
    delivery::ClipboardReader* reader = guard->get().get();
    // These two modes read through read_action_input and are the ones held to the byte limit
    // below; the others read plain text.
    const bool reads_action_input = action.mode == ActionMode::AiTransform || action.mode == ActionMode::AudioGeneration;
    Result<std::string> read = reader ? (reads_action_input ? reader->read_action_input() : reader->read_text())
                                      : Result<std::string>(fail(delivery::kClipboardBusyText));
    std::string text;
    if (!read) {
        const bool prompt_needs_it =
            action.prompt_text && action.prompt_text->find("{selected_text}") != std::string::npos;
        // A static text without the placeholder can be pasted without the clipboard, so the run
        // goes on with empty text. Any other action would work on input it never got, and stops.
        if (action.mode == ActionMode::StaticTextPaste && !prompt_needs_it) {
            log::debug("Clipboard not readable, not needed: {}", read.error());
        } else {
            log::warn("Clipboard input not readable: {}", read.error());
            return PipelineFailure(failure(translate_key("error.clipboard.busy"), ActionErrorKind::ClipboardBusy));
        }
    } else {
        text = std::move(*read);
    }
    // The program's own welcome text is not something the user copied: the prompt bar
    // leaves it out, and a run that would work on it stops before anything is sent or
    // pasted over the user's selection.
    if (trim_unicode(text) == infrastructure::clipboard::WELCOME_TEXT) {
        const bool needs_input = action.mode != ActionMode::StaticTextPaste ||
                                 (action.prompt_text && action.prompt_text->find("{selected_text}") != std::string::npos);
        if (!action.is_promptbar_execution && needs_input) {
            log::info("Clipboard holds only the welcome text — nothing copied for action {}", action.id);
            return PipelineFailure(failure(translate_key("error.nothing_copied_welcome"), ActionErrorKind::EmptyInput));
        }
        // Reached by prompt bar runs and by static texts without the placeholder; both go on as if
        // the clipboard were empty.
        text.clear();
    }
    if (reads_action_input && text.size() > kRunTextLimitBytes) {
        // The cut is a view into text, so it is copied into a new string before text is
        // overwritten. If a two-byte character straddles the limit of 500000, 499999 bytes are
        // kept.
        text = std::string(cut_to_char_boundary(text, kRunTextLimitBytes));
        log::warn("Clipboard text truncated early at context-gathering stage");
    }
    // Worked out before the next line moves the text away.
    const bool empty_text = is_blank(text);
    captured.map["clipboard"] = std::move(text);
    // Text takes precedence: an image is looked for only when the clipboard text is blank. Failing
    // to read or encode it is no error here; the run goes on without an image and is checked for
    // input later.
    if (action.mode == ActionMode::AiTransform && empty_text && reader) {
        auto image = reader->read_image();
        if (image && *image) {
            if (auto encoded = encode_image_png_base64(**image)) {
                captured.map["image_base64"] = std::move(*encoded);
                log::info("Vision: Image captured from clipboard (base64)");
            }
        }
    }
    return captured;
}

// Steps 7 to 9: a copy of the run's connection.
tl::expected<domain::ConnectionDefinition, ActionError> choose_connection(const PipelineContext& context,
                                                                          const domain::ActionDefinition& action,
                                                                          bool has_image) {
    // Both locks last until return, because routing and found refer into the guarded data. The
    // settings are locked before the catalog; code that took the two in the opposite order could
    // deadlock with this.
    auto settings = context.settings->lock();
    if (!settings) return PipelineFailure(failure(settings.error(), ActionErrorKind::Unknown));
    auto catalog = context.connection_catalog->lock();
    if (!catalog) return PipelineFailure(failure(catalog.error(), ActionErrorKind::Unknown));
    const auto& routing = (*settings)->routing_defaults;
    if (has_image) {
        auto vision_id = action.vision_connection_id ? action.vision_connection_id : routing.default_vision_connection_id;
        if (vision_id) {
            // A vision connection that is found is returned here, ahead of the capability loop
            // below. If its id is not in the catalog, the run falls back to the text connection.
            if (const auto* found = find_connection(**catalog, *vision_id)) return *found;
        }
    }
    // The action's own id replaces the default. If that id is not in the catalog the run fails and
    // the default is not tried.
    auto id = action.llm_connection_id ? action.llm_connection_id : routing.default_llm_connection_id;
    if (!id) return PipelineFailure(failure(translate_key("error.no_connection"), ActionErrorKind::MissingConfig));
    const auto* found = find_connection(**catalog, *id);
    if (!found) {
        ActionError e = failure(translate_key("error.conn_def_not_found"), ActionErrorKind::MissingConfig);
        e.connection_id = *id;
        return PipelineFailure(std::move(e));
    }
    // The first requirement the connection lacks ends the search, so the message names one
    // capability even if several are missing.
    for (const auto& requirement : action.capability_requirements) {
        bool present = false;
        for (auto c : found->capabilities) present = present || c == requirement.capability;
        if (!present) {
            std::string text = fill_placeholder(translate_key("error.capability_mismatch_detail"), "{connection_id}",
                                                found->connection_id);
            text = fill_placeholder(text, "{capability}", domain::enum_text(requirement.capability));
            return PipelineFailure(failure_for(std::move(text), ActionErrorKind::CapabilityMismatch, *found));
        }
    }
    return *found;
}

bool is_model_not_found(const std::string& error) {
    const std::string lower = infrastructure::catalogs::unicode_lower(error);
    // The general "not_found_error" may concern something other than the model, so it counts only
    // together with a quoted message that begins with "model:".
    return lower.find("model_not_found") != std::string::npos ||
           (lower.find("not_found_error") != std::string::npos && lower.find("\"model:") != std::string::npos);
}

// The provider call on a thread of its own, so the run can leave it behind on a cancel.
struct PendingCall {
    // Guards done and result. The worker sets both under it, so a waiter that sees done also sees
    // the result.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<domain::ProviderResult<domain::ChatReply>> result;
};

std::optional<domain::ProviderResult<domain::ChatReply>> call_with_cancellation(
    const PipelineContext& context, std::shared_ptr<domain::AiProvider> provider, domain::ProviderConfig config,
    std::vector<domain::ProviderMessage> messages, std::uint32_t limit) {
    // An empty optional means cancelled; a provider failure comes back inside the result instead.
    // Testing before the thread starts means a run that is already cancelled sends nothing.
    if (context.is_cancelled()) return std::nullopt;
    // Shared by both sides because either may finish last: after a cancel the worker still writes
    // its result here when the run has already returned.
    auto call = std::make_shared<PendingCall>();
    config.cancel = domain::make_cancel_flag();
    // Kept before config is moved into the thread; it is the run's only handle for stopping the
    // transfer.
    const domain::CancelFlag cancel = config.cancel;
    // The thread may outlive the run, so it captures the counter and not the context, which is
    // held by reference.
    std::thread([call, provider = std::move(provider), config = std::move(config), messages = std::move(messages),
                 counter = context.api_call_counter, limit]() mutable {
        // Runs without the mutex; otherwise the waiting loop could not wake to look for a cancel
        // until the answer had come.
        auto result = provider_chat(std::move(messages), *provider, config, *counter, limit);
        std::lock_guard lock(call->mutex);
        call->result = std::move(result);
        call->done = true;
        call->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(call->mutex);
    // done is tested under the lock and the wait releases it, so a notification cannot slip in
    // between. An answer that has arrived wins over a cancel made at the same moment.
    while (!call->done) {
        if (context.is_cancelled()) {
            cancel->store(true);  // the transfer stops; its late answer is dropped
            return std::nullopt;
        }
        // A cancel does not signal the condition variable, so the wait is timed and the flag is
        // looked at again after at most about kCancellationPollMs.
        call->done_cv.wait_for(lock, std::chrono::milliseconds(kCancellationPollMs));
    }
    return std::move(call->result);
}

}  // namespace

// For text that is already final: the same string serves as result and as input.
TextPipelineOutput make_ready_pipeline_output(const std::string& text) {
    TextPipelineOutput out;
    out.text = text;
    out.input_text = text;
    return out;
}

TextPipelineResult run_text_pipeline(const std::optional<std::string>& typed_text, const PipelineContext& context,
                                     const domain::ActionDefinition& action) {
    auto captured = capture_input(context, action);
    if (!captured) return PipelineFailure(std::move(captured.error()));
    PlaceholderMap& map = captured->map;
    // Refers into the map, so the "clipboard" entry must stay as it is for the rest of the run.
    const std::string& clipboard_text = map["clipboard"];

    // This mode and the static one return before a connection is chosen, so they work with none
    // configured. Neither uses the typed text.
    if (action.mode == ActionMode::LocalTransform) {
        auto transformed = transform_result_text(*context.clipboard, action, map);
        if (!transformed) return PipelineFailure(std::move(transformed.error()));
        TextPipelineOutput out;
        out.text = std::move(*transformed);
        out.input_text = clipboard_text;
        return out;
    }
    if (action.mode == ActionMode::StaticTextPaste) {
        TextPipelineOutput out;
        out.text = action.prompt_text.value_or("");
        // input_text is filled only when the clipboard was really used: "Re: {selected_text}" with
        // "abc" gives "Re: abc" and input "abc", while a text without the placeholder reports no
        // input.
        if (out.text.find("{selected_text}") != std::string::npos) {
            out.text = fill_placeholder(out.text, "{selected_text}", clipboard_text);
            out.input_text = clipboard_text;
        }
        return out;
    }

    const bool has_image = map.count("image_base64") > 0;
    auto chosen = choose_connection(context, action, has_image);
    if (!chosen) return PipelineFailure(std::move(chosen.error()));
    const domain::ConnectionDefinition connection = std::move(*chosen);

    const bool promptbar = action.is_promptbar_execution;
    const ClipboardMode mode = action.clipboard_mode;
    std::optional<std::string> system_prompt =
        non_blank(promptbar ? connection.system_prompt_promptbar : connection.system_prompt);
    const std::string prompt = action.prompt_text.value_or("");
    // In the prompt bar, the two Include modes put the action's prompt into the user message
    // further down. The other modes move it into the system prompt here, so it must not be added
    // to the message a second time.
    const bool prompt_moved = promptbar && !prompt.empty() && mode != ClipboardMode::Include &&
                              mode != ClipboardMode::IncludeSwapped;
    if (prompt_moved) system_prompt = system_prompt ? append_paragraph(*system_prompt, prompt) : prompt;

    // Comes after the system prompt is complete, since the prompt is handed over at this point.
    // system_prompt_sent in the result decides below where a moved prompt has to go.
    auto build = build_provider_for_connection(context, connection, system_prompt);
    if (!build) return PipelineFailure(std::move(build.error()));

    // The prompt bar places its prompt separately, so passing it as a template too would use it
    // twice.
    const std::optional<std::string> template_text = promptbar ? std::nullopt : action.prompt_text;
    const std::string& C = clipboard_text;
    // Only the typed text is trimmed; the clipboard text keeps its outer blanks.
    const std::string U = typed_text ? trim_unicode(*typed_text) : std::string();
    // Puts the separator in only when both sides have text, so an empty side leaves no stray
    // blank.
    auto joined = [](const std::string& a, std::string_view sep, const std::string& b) {
        if (!a.empty() && !b.empty()) return a + std::string(sep) + b;
        return a.empty() ? b : a;
    };
    UserMessage message;
    switch (mode) {
        case ClipboardMode::Include:
        case ClipboardMode::Exclude:
            // The typed text leads and the prompt follows: "Fix this" and "Be brief" become "Fix
            // this. Be brief". Exclude takes the other branch, with the empty clipboard entry from
            // capture_input.
            if (promptbar && !prompt.empty() && mode == ClipboardMode::Include)
                message = build_user_message(std::nullopt, map, U.empty() ? prompt : U + ". " + prompt);
            else
                message = build_user_message(template_text, map, typed_text);
            break;
        case ClipboardMode::IncludeSwapped: {
            // The typed text and the clipboard change places. The swap is made on a copy because C
            // refers to the original map's entry and is still needed.
            PlaceholderMap swapped = map;
            swapped["clipboard"] = U;
            if (promptbar && !prompt.empty())
                message = build_user_message(std::nullopt, swapped, C.empty() ? prompt : C + ". " + prompt);
            else
                message = build_user_message(template_text, swapped, C);
            break;
        }
        // This mode and the two below bypass build_user_message and with it the template. Forward
        // leaves out the typed text as well.
        case ClipboardMode::Merge: message.text = joined(U, " ", C); break;
        case ClipboardMode::MergeSwapped: message.text = joined(C, " ", U); break;
        case ClipboardMode::Forward: message.text = C; break;
    }

    // Nothing to send. An excluded clipboard is no reason to refuse a run whose template
    // carries the whole request.
    const bool no_input = mode == ClipboardMode::Exclude
                              ? (U.empty() && (!template_text || is_blank(*template_text)))
                              : (is_blank(C) && U.empty());
    // An image alone is enough to go on. The input is tested apart from the message because a
    // template makes the message non-blank: "Translate:" with an empty clipboard and nothing typed
    // is refused in every mode but Exclude.
    if (!has_image && (no_input || is_blank(message.text))) {
        return PipelineFailure(failure_for(translate_key(promptbar ? "error.empty_prompt_promptbar" : "error.empty_prompt"),
                                   ActionErrorKind::EmptyInput, connection));
    }

    std::string content;
    // A moved prompt normally travels as the system prompt and is repeated as content only if the
    // message is blank, which at this point means an image run. If the system prompt is not sent,
    // the prompt goes ahead of the message: "Translate" and "Hallo" become "Translate\n\nHallo".
    if (!prompt_moved) content = std::move(message.text);
    else if (build->system_prompt_sent) content = is_blank(message.text) ? prompt : std::move(message.text);
    else content = append_paragraph(prompt, message.text);

    std::string input_text;
    // Prompt bar runs report both inputs in the order of the mode, trimmed and without blank
    // parts: typed "a" and clipboard " b " give "a\n\nb" for Merge and "b\n\na" for MergeSwapped.
    // Other runs report the clipboard text alone.
    if (promptbar) {
        std::vector<std::string> parts;
        switch (mode) {
            case ClipboardMode::Include:
            case ClipboardMode::Merge:
            case ClipboardMode::Exclude: parts = {U, C}; break;
            case ClipboardMode::IncludeSwapped:
            case ClipboardMode::MergeSwapped: parts = {C, U}; break;
            case ClipboardMode::Forward: parts = {C}; break;
        }
        for (auto& part : parts) {
            part = trim_unicode(part);
            if (part.empty()) continue;
            if (!input_text.empty()) input_text += "\n\n";
            input_text += part;
        }
    } else {
        input_text = C;
    }

    std::optional<std::string> image;
    if (has_image) image = map["image_base64"];
    domain::ProviderMessage provider_message;
    provider_message.role = "user";
    provider_message.content = std::move(content);
    provider_message.audio_format = "wav";
    // Copied and not moved, because the image is needed again for the error or the output.
    provider_message.image = image;

    // Read before the call, so phrases changed while the model is answering do not affect this
    // run.
    const std::vector<std::string> strip_phrases = strip_phrase_texts(context.strip_phrases);
    const std::uint32_t limit = connections::daily_api_call_limit(*context.settings);
    auto reply = call_with_cancellation(context, build->provider, build->config, {std::move(provider_message)}, limit);
    // The outer optional is empty only after a cancel; the provider's own error sits in the inner
    // result tested next.
    if (!reply) {
        log::info("[pipeline/text] cancelled by user — provider call not sent or dropped in flight");
        return PipelineFailure(failure(translate_key("status.processing_cancelled"), ActionErrorKind::Unknown));
    }
    if (!*reply) {
        const domain::ProviderError& error = reply->error();
        log::error("[pipeline] provider_chat failed: category={}, provider={}, connection={}, error={}",
                   action_orchestrator::action_error_kind_variant_name(error.kind), connection.provider_id,
                   connection.connection_id, loggable_provider_text(error.message));
        std::string text;
        // A server that cannot be reached and a refused key say so themselves; only a
        // failure of the request as such may lie with the model.
        if (error.kind == ActionErrorKind::ApiLimitError || error.kind == ActionErrorKind::ProviderUnavailable ||
            error.detail == std::optional<std::string>(infrastructure::providers::kKeyRefusedDetail)) {
            text = error.message;
        } else if (is_model_not_found(error.message)) {
            text = fill_placeholder(translate_key("error.model_not_found"), "{error}", error.message);
        } else {
            text = fill_placeholder(translate_key("error.stream_failed"), "{capability}",
                                    translate_key(image ? "label.image_processing" : "label.text_processing"));
            text = fill_placeholder(text, "{error}", error.message);
        }
        // Redaction runs on the finished text, so it also covers the provider message filled in
        // above.
        ActionError e = failure_for(redact_secrets(text), error.kind, connection);
        // The failed run hands its input and image back with the error.
        e.input_text = input_text;
        e.image_base64 = image;
        return PipelineFailure(std::move(e));
    }

    // JSON is left as it stands, because it may be the answer the user asked for, and with no
    // language the CJK filter is skipped. is_meaningful is not used: a reply of just "translate"
    // is a valid result here.
    NormalizedResponse cleaned = normalize_provider_response((*reply)->text, false, strip_phrases, std::nullopt);
    // Catches a reply that held only a think block, marker lines or strip phrases.
    if (is_blank(cleaned.text)) {
        log::warn("[pipeline] AI response empty after normalization — nothing to paste");
        return PipelineFailure(failure_for(translate_key("error.response_empty_after_strip"), ActionErrorKind::ProviderError,
                                   connection));
    }
    TextPipelineOutput out;
    out.text = std::move(cleaned.text);
    out.input_text = std::move(input_text);
    out.image_base64 = std::move(image);
    out.usage = (*reply)->usage;
    // Set by build_user_message, so it keeps its initial value in the Merge and Forward modes.
    out.injection_suspected = message.injection_suspected;
    return out;
}

}  // namespace qvx::application::pipeline
