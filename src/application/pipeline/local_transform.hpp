#pragma once
// The run of a local_transform action: the action's regular-expression, Markdown or JSON
// transform applied to the run's input, with no provider involved.
#include <string>

#include "application/pipeline/pipeline_context.hpp"
#include "application/pipeline/user_message.hpp"
#include "domain/action_definition.hpp"
#include "tl/expected.hpp"

namespace qvx::application::pipeline {

// The transformed text, or the failure ("Invalid regex: …" and the pattern refusal of
// kind missing_config; the JSON failure; a poisoned clipboard lock of kind unknown).
// Only the Markdown transform reads the clipboard (its HTML), under the slot's lock.
tl::expected<std::string, ActionError> transform_result_text(delivery::ClipboardReaderSlot& clipboard,
                                                             const domain::ActionDefinition& action,
                                                             const PlaceholderMap& inputs);

}  // namespace qvx::application::pipeline
