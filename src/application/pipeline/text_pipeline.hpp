#pragma once
// One run of a text action from its input to its cleaned result: the clipboard read
// (through the context's ClipboardReader), then a local transform, a fixed text, or the
// AI call of the action's connection with the user's text fenced, and the reply cleaned.
// It does not deliver, record history or book tokens: callers do that with the output.
//
// run_text_pipeline blocks the calling thread until the run ends. The provider call
// runs on a thread of its own while the caller watches the run's cancellation every
// 100 ms; a cancel abandons the call (its HTTP transfer is told to stop) and the run ends
// with "status.processing_cancelled" at once. Call it from a trigger thread or a task;
// it never waits for another task of the shared runtime.
#include <optional>
#include <string>

#include "application/delivery/clipboard_reader.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "domain/action_definition.hpp"
#include "domain/ai_provider.hpp"
#include "tl/expected.hpp"

namespace qvx::application::pipeline {

inline constexpr int kCancellationPollMs = 100;
inline constexpr int kMaxImageSide = 2048;

struct TextPipelineOutput {
    std::string text;        // the result
    std::string input_text;  // the input as the history shows it
    std::optional<std::string> image_base64;
    std::optional<std::string> extra_text;  // always none from this pipeline
    std::optional<domain::TokenUsage> usage;
    // The user's text looked like a prompt injection: the caller emits
    // "prompt-injection-warning" with an empty payload.
    bool injection_suspected = false;
};

using TextPipelineResult = tl::expected<TextPipelineOutput, ActionError>;

// `typed_text`: what the user typed for this run (the prompt bar); none from a hotkey.
TextPipelineResult run_text_pipeline(const std::optional<std::string>& typed_text, const PipelineContext& context,
                                     const domain::ActionDefinition& action);

// The image decoded, fitted into 2048 × 2048 (aspect kept), encoded as PNG and then as
// standard Base64; none when any step fails.
std::optional<std::string> encode_image_png_base64(const delivery::ClipboardImage& image);

// A ready output whose result and input are both `text` (a save or generation step
// already produced the run's text).
TextPipelineOutput make_ready_pipeline_output(const std::string& text);

}  // namespace qvx::application::pipeline
