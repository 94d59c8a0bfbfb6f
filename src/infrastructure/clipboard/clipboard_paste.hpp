#pragma once
// Borrowing the user's clipboard for a paste: the backup of what was there, the
// compare-and-restore after the paste, the simulated keys (sent only once the
// user let go of the modifiers, marked as our own), the result writer, the
// target window's paste style and the delayed clear of a result left behind.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/execution_mode.hpp"
#include "infrastructure/clipboard/clipboard.hpp"

namespace qvx::infrastructure::clipboard {

struct ClipboardBackup {
    enum class Kind { Empty, Text, Image, Files };
    Kind kind = Kind::Empty;
    std::string text;                  // Text
    std::optional<std::string> html;   // beside a Text
    std::optional<ClipboardImage> image;  // Image, or beside Files
    std::vector<std::string> files;    // Files
};

// How the window in front takes a copy and a paste. Terminals bind Ctrl+Shift+C/V
// (a bare Ctrl+C interrupts the program running in them); xterm and urxvt paste
// the selection (PRIMARY) with Shift+Insert and copy nothing by key: there the
// selection is read from PRIMARY itself.
enum class PasteStyle { Standard, TerminalCtrlShift, PrimarySelection };

// By the window's WM_CLASS instance or class name, case-insensitively.
PasteStyle paste_style_for_wm_class(std::string_view instance, std::string_view wm_class);

// The window a run works on, recorded when the run starts.
struct TargetWindow {
    platform::WindowId window = 0;  // 0: unknown (no check before the paste)
    PasteStyle style = PasteStyle::Standard;
};

// The active window now and its style; window 0 when no desktop or none is active.
TargetWindow current_target_window(ClipboardService& service);
// The program in front before ours gets the focus back (through the window manager);
// none when there is none or it did not become active in time.
std::optional<TargetWindow> step_aside_to_previous_window(ClipboardService& service);

inline constexpr std::chrono::milliseconds kModifierPoll{50};
// How long the window manager may take to hand the focus back before a paste.
inline constexpr std::chrono::milliseconds kStepAsideWait{1500};
inline constexpr std::chrono::milliseconds kModifierWaitLimit{2000};
inline constexpr std::chrono::milliseconds kPauseBeforePaste{100};
// The least time between the paste keys and the restore ...
inline constexpr std::chrono::milliseconds kPauseBeforeRestore{200};
// ... and the longest wait for the target to fetch our data before restoring anyway.
inline constexpr std::chrono::milliseconds kFetchBackstop{1000};
inline constexpr std::chrono::milliseconds kPauseAfterFailedWrite{200};
inline constexpr std::chrono::milliseconds kPauseBeforeEnter{150};

ClipboardBackup backup_clipboard(ClipboardService& service);
ClipboardBackup refresh_backup_if_user_copied(ClipboardService& service, ClipboardBackup backup);
// Puts the backup back only while our last text write is still on the clipboard.
void restore_clipboard(ClipboardService& service, ClipboardBackup backup);
void write_backup(ClipboardService& service, const ClipboardBackup& backup);

// True when none of Shift, Ctrl, Alt, Super is held (polled every 50 ms, at most 2 s).
bool wait_for_modifiers_released(ClipboardService& service);

enum class KeysOutcome { Sent, KeysHeld, Failed };
// The paste chord of the style, once the modifiers are up; KeysHeld calls paste_keys_held_hook.
KeysOutcome simulate_paste(ClipboardService& service, PasteStyle style = PasteStyle::Standard);
void simulate_enter(ClipboardService& service);

bool write_result_to_clipboard(ClipboardService& service, std::string_view text, bool is_copy,
                               bool exclude_from_history);

enum class PasteOutcome {
    Pasted,
    WriteFailed,    // the result could not be written (result_write_failure_hook)
    KeysHeld,       // the hotkey's keys were still held: the result stays on the clipboard (paste_keys_held_hook)
    WindowChanged,  // another window is in front: the result stays on the clipboard (paste_window_changed_hook)
    KeysFailed,     // the keys could not be sent: the result stays on the clipboard
};
const char* paste_outcome_name(PasteOutcome outcome);

// Writes the result, sends the paste chord into the target window and, with a
// backup, restores it once the target fetched the result (at least 200 ms after
// the keys, at most about 1 s), only while the clipboard still holds the result.
// target: the window of the run's start (none: the window in front now, unchecked).
PasteOutcome paste_result(const std::shared_ptr<ClipboardService>& service, std::string_view text,
                          bool keep_on_clipboard, std::uint32_t auto_clear_seconds,
                          std::optional<ClipboardBackup> pre_backup,
                          const std::optional<TargetWindow>& target = std::nullopt);

// Delivers a result by the execution mode; whether it was pasted.
bool paste_and_enter(const std::shared_ptr<ClipboardService>& service, std::string_view text,
                     domain::HotkeyExecutionMode mode, bool auto_enter, std::uint32_t auto_clear_seconds,
                     std::optional<ClipboardBackup> backup, const std::optional<TargetWindow>& target = std::nullopt);

// Clears the clipboard after `seconds` while it still holds exactly this text; a
// later schedule cancels this one.
void schedule_clipboard_auto_clear(const std::shared_ptr<ClipboardService>& service, std::string_view text,
                                   std::uint32_t seconds);

}  // namespace qvx::infrastructure::clipboard
