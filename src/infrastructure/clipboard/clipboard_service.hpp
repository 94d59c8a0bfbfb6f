#pragma once
// The program's clipboard handle, handed to every clipboard operation: the
// platform objects those operations use (clipboard, keys, desktop, clock), the
// count of our own writes (the monitor leaves them out of the history), the
// hash of the last text we put there, the monitor's wake-up, the auto-clear
// generation, and the hooks that tell the user about a paste that did not happen.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop.hpp"
#include "platform/key_sender.hpp"

namespace qvx::infrastructure::clipboard {

struct ClipboardService {
    // ---- the platform (none: reads are empty, writes fail, no keys are sent) ----
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::KeySender> keys;
    std::shared_ptr<platform::Desktop> desktop;
    // None: the process-wide default clock.
    std::shared_ptr<Clock> clock;

    // ---- bookkeeping ----
    // Raised before each own write, lowered again (never below 0) when it fails.
    std::shared_ptr<std::atomic<std::uint32_t>> internal_writes = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> auto_clear_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex own_text_lock;
    std::optional<std::uint64_t> last_own_text_hash;
    // The monitor's wake-up, registered by the monitor thread.
    std::mutex monitor_waker_lock;
    std::function<void()> monitor_waker;
    // Set on every wake-up (the monitor may poll it instead of registering a waker).
    std::atomic<bool> wake{false};

    // ---- notices (empty: the case is only logged) ----
    // The result could not be written: "error.clipboard.result_copy_failed" when is_copy,
    // else "error.clipboard.result_write_failed".
    std::function<void(bool is_copy)> result_write_failure_hook;
    // The hotkey's keys were still held: no paste; "platform.wayland_paste_keys_held".
    std::function<void()> paste_keys_held_hook;
    // Another window came to the front during the run: no paste, the result stays
    // on the clipboard; "platform.wayland_paste_degraded".
    std::function<void()> paste_window_changed_hook;

    Clock& time() { return clock ? *clock : default_clock(); }
};

}  // namespace qvx::infrastructure::clipboard
