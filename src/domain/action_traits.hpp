#pragma once
// What an action's mode and needs say about where it may stand in a chain.
#include <cstddef>
#include <string_view>
#include <vector>

#include "domain/action_definition.hpp"

namespace qvx::domain {

// An audio generation that works on recorded audio (voice changer, audio isolation) or
// has no generation settings at all: it starts from audio, never from text.
bool is_audio_input_action(const ActionDefinition& action);

// The action asks for speech-to-text (a dictation).
bool action_needs_stt(const ActionDefinition& action);

// An audio-input action, or one that needs speech-to-text: it can never take the text
// of a previous action, so it never follows another action in a chain.
bool action_needs_audio(const ActionDefinition& action);

// Every action that chains to the id loses the link; returns how many did.
std::size_t clear_chain_links_to(std::vector<ActionDefinition>& actions, std::string_view id);

}  // namespace qvx::domain
