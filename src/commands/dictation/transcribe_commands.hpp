#pragma once
// The transcription commands: transcribe_audio (a stopped dictation, delivered by the
// action's execution mode), transcribe_chat_audio (the chat's voice input, answered with
// the transcript only) and rerun_audio_from_history (the audio of a history entry once
// more, with the next of four audio transforms).
#include <optional>
#include <string>

#include "commands/dictation/transcription_request.hpp"
#include "domain/action_definition.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::dictation {

enum class TranscribeTarget { Clipboard, Paste, PasteClipboard, Text, Overlay };

// The delivery action of a transcription run: the final action's delivery options when a
// chain supplied one, else the request's; never stored.
domain::ActionDefinition make_transcription_action(const TranscriptionRequest& request,
                                                   const domain::ActionDefinition* final_action,
                                                   domain::HotkeyExecutionMode execution_mode, bool from_hotkey);

void register_transcribe_commands(CommandTable& table);
// transcribe_chat_audio and rerun_audio_from_history (registered by the one above).
void register_chat_and_rerun_commands(CommandTable& table);

}  // namespace qvx::commands::dictation
