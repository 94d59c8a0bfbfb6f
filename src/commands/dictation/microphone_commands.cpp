#include "commands/dictation/microphone_commands.hpp"

#include "infrastructure/audio/input_source.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::dictation {

namespace {

CommandResult list_microphones(CommandContext& context) {
    json reply = json::array();
    QVX_TRY_ARG(app_state, context.app_state());
    if (!app_state->audio_capture || !app_state->audio_capture->input_context) return reply;
    // Runs on a pool thread: the sound server calls never block the event loop.
    for (const auto& info : infrastructure::audio::list_input_devices(*app_state->audio_capture->input_context))
        reply.push_back(infrastructure::audio::microphone_info_json(info));
    return reply;
}

}  // namespace

void register_microphone_commands(CommandTable& table) { table.add_async("list_microphones", list_microphones); }

}  // namespace qvx::commands::dictation
