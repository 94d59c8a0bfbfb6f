/*
 * Runs the blocking steps of a hotkey run behind a thread check: on a runtime worker the step's
 * name is logged and the process aborts, and the text pipeline goes through block_on_step so the
 * check comes before it starts.
 */
#include "application/action_orchestrator/step_runners.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace qvx::application::action_orchestrator {

void require_not_on_runtime_worker(const char* step) {
    if (!AsyncRuntime::on_worker_thread()) return;
    log::error("[step] {} was driven from inside a runtime worker — stopping", step);
    std::abort();
}

pipeline::TextPipelineResult block_on_text_pipeline(const pipeline::PipelineContext& context,
                                                    const domain::ActionDefinition& action) {
    return block_on_step("text pipeline", [&] { return pipeline::run_text_pipeline(std::nullopt, context, action); });
}

}  // namespace qvx::application::action_orchestrator
