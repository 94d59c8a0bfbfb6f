#pragma once
// The takes of a generation run that wait for the user's choice: the session record,
// the first-in, first-out queue of sessions waiting behind the open one (the open one
// sits in AppState's audio-preview slot), and the saving of a session's takes into its
// output folder, at a finish, a replacement or the exit.
//
// Saving never writes a take twice: a take remembers where it was written, so a finish
// retried after a failed write only writes the takes that are still missing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domain/action_options.hpp"

namespace qvx::infrastructure::audio_gen {

// The input of a run: a text (speech, sound effects) or the bytes of an audio file.
struct AudioGenInput {
    bool is_audio = false;
    std::string text;
    std::string audio;

    static AudioGenInput of_text(std::string text) { return {false, std::move(text), {}}; }
    static AudioGenInput of_audio(std::string bytes) { return {true, {}, std::move(bytes)}; }
    // What {text} of a file name is filled with: nothing for an audio input.
    const std::string& name_text() const;
};

struct PreviewTake {
    std::string path;       // the planned path; its stem and extension name the saved file
    std::string file_name;  // the last component of `path`
    std::string audio;      // empty: a take without audio, never saved
    std::uint32_t index = 0;
    // Where a save wrote it already (kept or as unused).
    std::optional<std::string> saved_as;
};

struct AudioPreviewSession {
    AudioGenInput input;
    domain::AudioGenConfig config;
    std::string session_id;
    std::string action_name;
    std::string connection_id;
    std::filesystem::path output_folder;
    std::vector<PreviewTake> takes;
    std::optional<std::string> pending_notice;
    std::uint32_t next_take_index = 1;
};

// Writes the takes that are not written yet into `folder`: a kept take under its own
// stem, a discarded one (numbers in `discard`) under the unused tag when keep_unused is
// on, else not at all. Marks each written take. The paths of the kept takes in take
// order, or "Failed to save audio file: <error>" at the first failed write (the files
// written before it stay, and stay marked).
Result<std::vector<std::string>> write_preview_takes(std::vector<PreviewTake>& takes,
                                                     const std::filesystem::path& folder,
                                                     const domain::AudioGenConfig& config,
                                                     const std::vector<std::uint32_t>& discard);

// Writes every take with audio and logs the count with the reason; an empty list after
// a failure (logged) or when no take has audio.
std::vector<std::string> save_preview_session_takes(AudioPreviewSession session, std::string_view reason);

// ---- the waiting queue (process-wide) ----

// A poisoned queue drops the session (logged).
void push_waiting_preview_session(AudioPreviewSession session);
std::optional<AudioPreviewSession> pop_waiting_preview_session();
bool has_waiting_preview_sessions();
std::vector<AudioPreviewSession> drain_waiting_preview_sessions();

// The exit save: the open session ("open at exit"), then every waiting one in queue
// order ("waiting at exit"); waiting sessions are saved also when none is open.
void save_preview_sessions_at_exit(std::optional<AudioPreviewSession> open, std::vector<AudioPreviewSession> waiting);

}  // namespace qvx::infrastructure::audio_gen
