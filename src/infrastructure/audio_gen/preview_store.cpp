/*
 * Holds finished takes in memory until they are kept, discarded or saved at exit, and writes them
 * out. Sessions waiting their turn sit in one process-wide queue behind a lock, and each queue
 * function takes that lock for its whole run. All saving goes through write_preview_takes, which
 * marks each take it has written, so calling it again on the same takes resumes after a failure.
 * The session-level saves pass an empty discard list, which makes every take with audio a kept
 * one.
 */
#include "infrastructure/audio_gen/preview_store.hpp"

#include <algorithm>
#include <deque>

#include "core/guarded.hpp"
#include "core/log.hpp"
#include "infrastructure/audio_gen/audio_files.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::audio_gen {
namespace {

namespace fs = std::filesystem;

// Allocated once and never deleted, so the queue can still be used while other static objects are
// destroyed at exit.
Guarded<std::deque<AudioPreviewSession>>& waiting_sessions() {
    static auto* queue = new Guarded<std::deque<AudioPreviewSession>>("Audio preview queue lock poisoned: ");
    return *queue;
}

// Separators and control characters of a user's tag must not reach a path.
std::string clean_unused_tag(std::string_view tag) {
    std::string out;
    for (const char c : tag) {
        const auto u = static_cast<unsigned char>(c);
        out += (c == '/' || c == '\\' || u < 32 || u == 127) ? '_' : c;
    }
    return out;
}

struct StemAndExtension {
    std::string stem;
    std::string extension;
};

// Splits a planned path into the parts a save reuses; its folder is ignored. "out/clip.wav" gives
// "clip" and "wav", the extension without its dot as in audio_file_extension.
StemAndExtension planned_name(const std::string& path) {
    const fs::path p(path);
    StemAndExtension out;
    out.stem = p.stem().string();
    if (out.stem.empty()) out.stem = kAudioFallbackStem;
    if (p.has_extension()) out.extension = p.extension().string().substr(1);
    return out;
}

}  // namespace

const std::string& AudioGenInput::name_text() const {
    // The method returns a reference, so the empty text needs an object that outlives the call.
    static const std::string empty;
    return is_audio ? empty : text;
}

Result<std::vector<std::string>> write_preview_takes(std::vector<PreviewTake>& takes, const fs::path& folder,
                                                     const domain::AudioGenConfig& config,
                                                     const std::vector<std::uint32_t>& discard) {
    std::vector<std::string> kept;
    for (PreviewTake& take : takes) {
        const bool discarded = std::find(discard.begin(), discard.end(), take.index) != discard.end();
        if (take.audio.empty()) continue;
        // Tested before the discard rules: a take written earlier is not written again, and if it
        // is now discarded its file stays and only its path is left out of the result.
        if (take.saved_as) {
            if (!discarded) kept.push_back(*take.saved_as);
            continue;
        }
        if (discarded && !config.keep_unused) continue;
        StemAndExtension name = planned_name(take.path);
        if (discarded) {
            const std::string tag = clean_unused_tag(config.unused_tag);
            // With the tag "unused", "clip" becomes "unused_clip" or "clip_unused".
            name.stem = config.unused_tag_position == domain::UnusedTagPosition::Prefix ? tag + "_" + name.stem
                                                                                        : name.stem + "_" + tag;
        }
        auto written = write_new_audio_file(folder, name.stem, name.extension, take.audio);
        if (!written)
            return fail(locale::translate_key("error.audio_gen.save_failed") + ": " + written.error());
        // Set right after the write, before a later take can fail and end the loop, so that a
        // retry skips this one. The path comes from the write, as a taken name yields a numbered
        // one.
        take.saved_as = written->string();
        if (!discarded) kept.push_back(written->string());
    }
    return kept;
}

std::vector<std::string> save_preview_session_takes(AudioPreviewSession session, std::string_view reason) {
    const bool any_audio = std::any_of(session.takes.begin(), session.takes.end(),
                                       [](const PreviewTake& t) { return !t.audio.empty(); });
    // Ends a session without audio before anything is written or logged.
    if (!any_audio) return {};
    auto saved = write_preview_takes(session.takes, session.output_folder, session.config, {});
    if (!saved) {
        log::error("[audio_gen] saving the preview session ({}) failed: {}", reason, saved.error());
        return {};
    }
    // The count includes takes that an earlier save had already written, since their paths are
    // returned too.
    log::info("[audio_gen] saved {} takes of the preview session ({})", saved->size(), reason);
    return std::move(*saved);
}

void push_waiting_preview_session(AudioPreviewSession session) {
    auto queue = waiting_sessions().lock();
    if (!queue) {
        log::error("[audio_gen] waiting preview session dropped: {}", queue.error());
        return;
    }
    (*queue)->push_back(std::move(session));
}

// The emptiness test and the removal share one lock, so two callers cannot get the same session.
// An unusable lock looks like an empty queue.
std::optional<AudioPreviewSession> pop_waiting_preview_session() {
    auto queue = waiting_sessions().lock();
    if (!queue || (*queue)->empty()) return std::nullopt;
    AudioPreviewSession front = std::move((*queue)->front());
    (*queue)->pop_front();
    return front;
}

// The answer can be outdated once the lock is released, so a caller must still handle an empty
// result from pop_waiting_preview_session.
bool has_waiting_preview_sessions() {
    auto queue = waiting_sessions().lock();
    return queue && !(*queue)->empty();
}

std::vector<AudioPreviewSession> drain_waiting_preview_sessions() {
    std::vector<AudioPreviewSession> out;
    auto queue = waiting_sessions().lock();
    if (!queue) return out;
    // Moves the sessions out in queue order; the clear below then removes the moved-from entries
    // under the same lock.
    for (auto& session : **queue) out.push_back(std::move(session));
    (*queue)->clear();
    return out;
}

// A failed session is logged inside save_preview_session_takes and does not keep the following
// ones from being saved.
void save_preview_sessions_at_exit(std::optional<AudioPreviewSession> open, std::vector<AudioPreviewSession> waiting) {
    if (open) save_preview_session_takes(std::move(*open), "open at exit");
    for (auto& session : waiting) save_preview_session_takes(std::move(session), "waiting at exit");
}

}  // namespace qvx::infrastructure::audio_gen
