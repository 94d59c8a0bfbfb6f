#pragma once
// How the hotkey path's trigger thread runs one step (text pipeline, chain, delivery,
// save to file, audio generation) and waits for it: the steps are blocking calls, so the
// trigger thread simply makes the call. A step driven from inside a runtime worker could
// starve the runtime it waits on, so that is a programming error and stops the program.
#include <utility>

#include "application/pipeline/text_pipeline.hpp"

namespace qvx::application::action_orchestrator {

// Stops the program when called on a worker thread of the shared runtime.
void require_not_on_runtime_worker(const char* step);

template <typename Step>
auto block_on_step(const char* name, Step&& step) {
    require_not_on_runtime_worker(name);
    return std::forward<Step>(step)();
}

// The text pipeline of a hotkey run: no typed text.
pipeline::TextPipelineResult block_on_text_pipeline(const pipeline::PipelineContext& context,
                                                    const domain::ActionDefinition& action);

}  // namespace qvx::application::action_orchestrator
