#pragma once
// Reading the user's selection in the program in front: a sentinel goes on the
// clipboard, the copy chord goes to the program, and the clipboard is read as
// soon as its owner changes (600 ms at most). xterm and urxvt are read from
// PRIMARY, without keys. The clipboard is left holding the selection, recorded
// as our own text, so the restore after the run gives the user's clipboard back.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "infrastructure/clipboard/clipboard_snapshot.hpp"

namespace qvx::infrastructure::clipboard {

// One NUL character followed by "__quorvalentix_auto_copy_sentinel__".
extern const std::string AUTO_COPY_SENTINEL;

inline constexpr std::chrono::milliseconds kCopyWaitLimit{600};

// Shared with the clipboard monitor, which reads and updates it.
struct AutoCopyGrabState {
    bool in_progress = false;
    bool seen_during_grab = false;
    std::optional<std::pair<ClipboardSnapshot, Clock::MonoTime>> expected;
};
struct AutoCopyGrab {
    std::mutex lock;
    AutoCopyGrabState state;
};
AutoCopyGrab& auto_copy_grab();

struct AutoCopyFailure {
    std::string message;
    bool modifiers_held = false;
    bool nothing_copied = false;
    // The capture failed before it changed the clipboard: the caller must not restore its backup.
    bool clipboard_untouched = false;
};

using AutoCopyResult = tl::expected<std::string, AutoCopyFailure>;

// target: the window of the run's start (none: the window in front now).
AutoCopyResult auto_copy_selection(ClipboardService& service, bool needs_modifier_release,
                                   const std::optional<TargetWindow>& target = std::nullopt);

ClipboardSnapshot make_text_snapshot(const std::string& text);
void finish_auto_copy_grab(const std::optional<std::string>& captured, Clock& clock);

}  // namespace qvx::infrastructure::clipboard
