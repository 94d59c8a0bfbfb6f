#include "infrastructure/clipboard/clipboard_paste.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "core/log.hpp"
#include "infrastructure/clipboard/own_injection.hpp"

namespace qvx::infrastructure::clipboard {
namespace {

using platform::Selection;
using Ms = std::chrono::milliseconds;

long long whole_ms(Clock::Duration d) { return std::chrono::duration_cast<Ms>(d).count(); }

std::string lower_text(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// WM_CLASS names (instance or class, lower case) of terminal emulators. Add a
// terminal by its name here.
constexpr std::array<std::string_view, 15> kCtrlShiftTerminals{
    "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal", "tilix",
    "terminator", "kitty", "alacritty", "org.wezfurlong.wezterm", "wezterm",
    "lxterminal", "mate-terminal", "qterminal", "terminology", "sakura"};
constexpr std::array<std::string_view, 5> kPrimaryTerminals{"xterm", "uxterm", "urxvt", "rxvt-unicode", "rxvt"};

std::string describe(const ClipboardBackup& b) {
    switch (b.kind) {
        case ClipboardBackup::Kind::Empty: return "Empty";
        case ClipboardBackup::Kind::Text:
            return "Text(" + std::to_string(b.text.size()) + " bytes" + (b.html ? ", html" : "") + ")";
        case ClipboardBackup::Kind::Image: return "Image(" + std::to_string(b.image ? b.image->png.size() : 0) + " bytes)";
        case ClipboardBackup::Kind::Files: return "Files(" + std::to_string(b.files.size()) + ")";
    }
    return "?";
}

KeysOutcome send_keys(ClipboardService& service, platform::KeyChord chord) {
    if (!wait_for_modifiers_released(service)) return KeysOutcome::KeysHeld;
    mark_own_injection_in_progress();
    Result<void> sent = fail("no key sender on this system");
    if (service.keys) sent = service.keys->send(chord);
    mark_own_injection_finished(service.time().monotonic_now());
    if (!sent) {
        log::error("[inject] could not send {}: {}", platform::key_chord_name(chord), sent.error());
        return KeysOutcome::Failed;
    }
    return KeysOutcome::Sent;
}

platform::KeyChord paste_chord(PasteStyle style) {
    switch (style) {
        case PasteStyle::TerminalCtrlShift: return platform::KeyChord::CtrlShiftV;
        case PasteStyle::PrimarySelection: return platform::KeyChord::ShiftInsert;
        case PasteStyle::Standard: break;
    }
    return platform::KeyChord::CtrlV;
}

// The user's selection as the last paste through PRIMARY gave it back: owning the
// selection then still means holding the user's text, which the next such paste must
// give back again. Reset when PRIMARY holds a result instead. Under CLIPBOARD_LOCK.
std::optional<std::string>& primary_given_back() {
    static std::optional<std::string> text;
    return text;
}

}  // namespace

PasteStyle paste_style_for_wm_class(std::string_view instance, std::string_view wm_class) {
    const std::string names[] = {lower_text(instance), lower_text(wm_class)};
    for (const auto& name : names) {
        if (name.empty()) continue;
        if (std::find(kPrimaryTerminals.begin(), kPrimaryTerminals.end(), name) != kPrimaryTerminals.end())
            return PasteStyle::PrimarySelection;
        if (std::find(kCtrlShiftTerminals.begin(), kCtrlShiftTerminals.end(), name) != kCtrlShiftTerminals.end())
            return PasteStyle::TerminalCtrlShift;
    }
    return PasteStyle::Standard;
}

TargetWindow current_target_window(ClipboardService& service) {
    TargetWindow target;
    if (!service.desktop) return target;
    auto id = service.desktop->active_window();
    if (!id) return target;
    target.window = *id;
    if (auto window = service.desktop->window(*id))
        target.style = paste_style_for_wm_class(window->wm_instance, window->wm_class);
    return target;
}

const char* paste_outcome_name(PasteOutcome outcome) {
    switch (outcome) {
        case PasteOutcome::Pasted: return "pasted";
        case PasteOutcome::WriteFailed: return "write_failed";
        case PasteOutcome::KeysHeld: return "keys_held";
        case PasteOutcome::WindowChanged: return "window_changed";
        case PasteOutcome::KeysFailed: return "keys_failed";
    }
    return "?";
}

ClipboardBackup backup_clipboard(ClipboardService& service) {
    ClipboardBackup backup;
    if (auto files = read_clipboard_file_paths(service); !files.empty()) {
        backup.kind = ClipboardBackup::Kind::Files;
        backup.files = std::move(files);
        backup.image = read_clipboard_image(service);
    } else if (auto text = read_clipboard_text_or_empty(service); !text.empty()) {
        backup.kind = ClipboardBackup::Kind::Text;
        backup.text = std::move(text);
        backup.html = read_clipboard_html(service);
    } else if (auto image = read_clipboard_image(service)) {
        backup.kind = ClipboardBackup::Kind::Image;
        backup.image = std::move(image);
    }
    log::debug("[chain_cb_diag] backup_clipboard -> {}", describe(backup));
    return backup;
}

ClipboardBackup refresh_backup_if_user_copied(ClipboardService& service, ClipboardBackup backup) {
    const auto own = peek_own_text_hash(service);
    const std::string current = read_clipboard_text_or_empty(service);
    bool keep = false;
    if (own) {
        keep = *own == own_text_hash(current);
    } else {
        switch (backup.kind) {
            case ClipboardBackup::Kind::Files:
            case ClipboardBackup::Kind::Image: keep = true; break;
            case ClipboardBackup::Kind::Empty: keep = current.empty(); break;
            case ClipboardBackup::Kind::Text: keep = clipboard_texts_equal(backup.text, current); break;
        }
    }
    if (keep) return backup;
    log::info("[clipboard] a copy made during the run replaces the pre-run backup");
    return backup_clipboard(service);
}

void restore_clipboard(ClipboardService& service, ClipboardBackup backup) {
    const auto hash = take_own_text_hash(service);
    if (!hash) {
        log::debug("[chain_cb_diag] restore_clipboard: our last write is gone — backup dropped");
        return;
    }
    if (backup.kind == ClipboardBackup::Kind::Empty) {
        if (clear_clipboard_if_text_hash(service, *hash))
            log::debug("[chain_cb_diag] restore_clipboard(Empty): cleared our own text");
        wake_clipboard_monitor(service);
        return;
    }
    if (own_text_hash(read_clipboard_text_or_empty(service)) == *hash) {
        write_backup(service, backup);
        forget_own_text(service);
    } else {
        log::debug("[chain_cb_diag] restore_clipboard: a newer copy replaced our text — it stays");
    }
}

void write_backup(ClipboardService& service, const ClipboardBackup& backup) {
    switch (backup.kind) {
        case ClipboardBackup::Kind::Empty: return;
        case ClipboardBackup::Kind::Text:
            if (backup.html) {
                raise_internal_writes(service);
                if (write_clipboard_html(service, *backup.html, backup.text)) {
                    wake_clipboard_monitor(service);
                    return;
                }
                log::warn("Clipboard restore (html) failed — restoring plain text");
                lower_internal_writes(service);
                wake_clipboard_monitor(service);
            }
            if (!write_clipboard_text(service, backup.text, false)) write_clipboard_text_or_log(service, backup.text);
            return;
        case ClipboardBackup::Kind::Image:
            if (backup.image) {
                if (auto put = put_clipboard_image(service, *backup.image); !put)
                    log::warn("Clipboard restore (image) failed: {}", put.error());
            }
            wake_clipboard_monitor(service);
            return;
        case ClipboardBackup::Kind::Files:
            raise_internal_writes(service);
            if (auto set = set_clipboard_file_paths(service, backup.files, backup.image); !set) {
                log::warn("Clipboard restore (files) failed: {}", set.error());
                lower_internal_writes(service);
            }
            wake_clipboard_monitor(service);
            return;
    }
}

bool wait_for_modifiers_released(ClipboardService& service) {
    auto& clock = service.time();
    const auto start = clock.monotonic_now();
    if (!service.keys) return true;
    while (service.keys->modifiers_held()) {
        if (clock.monotonic_now() - start >= kModifierWaitLimit) {
            log::warn("Modifier release timeout ({}ms) — modifiers still physically held", kModifierWaitLimit.count());
            return false;
        }
        clock.sleep_for(kModifierPoll);
    }
    if (const auto waited = whole_ms(clock.monotonic_now() - start); waited > 0)
        log::info("Modifiers released after {}ms", waited);
    return true;
}

KeysOutcome simulate_paste(ClipboardService& service, PasteStyle style) {
    const auto outcome = send_keys(service, paste_chord(style));
    if (outcome == KeysOutcome::KeysHeld) {
        log::warn("Paste keys not sent: hotkey keys still held — result stays on the clipboard");
        if (service.paste_keys_held_hook) {
            service.paste_keys_held_hook();
        } else {
            log::warn("paste keys held (no notifier wired)");
        }
    }
    return outcome;
}

void simulate_enter(ClipboardService& service) {
    if (send_keys(service, platform::KeyChord::Enter) == KeysOutcome::KeysHeld)
        log::warn("Enter not sent: keys still held");
}

bool write_result_to_clipboard(ClipboardService& service, std::string_view text, bool is_copy,
                               bool exclude_from_history) {
    auto written = write_clipboard_text(service, text, exclude_from_history);
    if (written) return true;
    log::warn("Clipboard write failed ({}) — trying once more", written.error());
    service.time().sleep_for(kClipboardRetryPause);
    written = write_clipboard_text(service, text, exclude_from_history);
    if (written) return true;
    log::error("{} — result not pasted/copied", written.error());
    if (service.result_write_failure_hook) {
        service.result_write_failure_hook(is_copy);
    } else {
        log::warn("result write failed (no notifier wired)");
    }
    return false;
}

std::optional<TargetWindow> step_aside_to_previous_window(ClipboardService& service) {
    if (!service.desktop) return std::nullopt;
    const auto own_pid = static_cast<std::int64_t>(::getpid());
    const auto stack = service.desktop->windows();  // bottom to top
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        const auto& w = *it;
        if (w.pid == own_pid || !w.mapped || w.tool || w.desktop) continue;
        log::info("[paste_diag] our window is in front — handing the focus back to the window before it");
        if (!service.desktop->activate_window(w.id)) return std::nullopt;
        auto& clock = service.time();
        const auto deadline = clock.monotonic_now() + kStepAsideWait;
        while (clock.monotonic_now() < deadline) {
            if (service.desktop->active_window() == std::optional<platform::WindowId>(w.id)) {
                TargetWindow target;
                target.window = w.id;
                target.style = paste_style_for_wm_class(w.wm_instance, w.wm_class);
                return target;
            }
            clock.sleep_for(kModifierPoll);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The window a paste goes to: the active one, unless that is one of ours (the main
// window the user pasted from), in which case the focus goes back to the program in
// front before it. None: nowhere to paste.
std::optional<TargetWindow> paste_target_now(ClipboardService& service) {
    TargetWindow target = current_target_window(service);
    if (target.window == 0 || !service.desktop) return target;
    auto window = service.desktop->window(target.window);
    if (!window || window->pid != static_cast<std::int64_t>(::getpid())) return target;
    return step_aside_to_previous_window(service);
}

PasteOutcome paste_result(const std::shared_ptr<ClipboardService>& service_ptr, std::string_view text,
                          bool keep_on_clipboard, std::uint32_t auto_clear_seconds,
                          std::optional<ClipboardBackup> pre_backup, const std::optional<TargetWindow>& target_in) {
    ClipboardService& service = *service_ptr;
    auto& clock = service.time();
    std::optional<TargetWindow> found = target_in ? target_in : paste_target_now(service);
    if (!found) {
        // Left on the clipboard for the user to paste, and said so.
        log::warn("[paste_diag] no window to paste into — the result stays on the clipboard");
        (void)write_result_to_clipboard(service, text, false, false);
        if (service.paste_window_changed_hook) service.paste_window_changed_hook();
        return PasteOutcome::WindowChanged;
    }
    const TargetWindow target = *found;
    const bool via_primary = target.style == PasteStyle::PrimarySelection;
    const Selection fetched_from = via_primary ? Selection::Primary : Selection::Clipboard;

    std::optional<ClipboardBackup> backup;
    bool exclude = false;
    if (keep_on_clipboard) {
        exclude = auto_clear_seconds > 0;
    } else if (pre_backup) {
        backup = refresh_backup_if_user_copied(service, std::move(*pre_backup));
    } else {
        log::debug("[chain_cb_diag] paste_result: pre_backup was None, capturing NOW (post-chain — possibly wrong value!)");
        backup = backup_clipboard(service);
    }

    // xterm pastes the selection: the result goes there too, and the user's selection comes back after.
    std::optional<std::string> previous_primary;
    const auto started = clock.monotonic_now();
    if (!write_result_to_clipboard(service, text, false, exclude)) {
        if (backup) {
            clock.sleep_for(kPauseAfterFailedWrite);
            restore_clipboard(service, std::move(*backup));
        }
        return PasteOutcome::WriteFailed;
    }
    if (via_primary && service.clipboard) {
        std::lock_guard lock(CLIPBOARD_LOCK);
        if (!service.clipboard->owns(Selection::Primary)) {
            auto old = service.clipboard->read(Selection::Primary, platform::ClipboardFormat::Text);
            if (old.status == platform::ReadStatus::Ok) previous_primary = std::move(old.bytes);
        } else {
            // Ours since the last paste gave the user's selection back: still theirs.
            previous_primary = primary_given_back();
        }
        primary_given_back().reset();
        platform::ClipboardContent content;
        content.text = std::string(text);
        content.exclude_from_history = exclude;
        if (auto put = service.clipboard->write(Selection::Primary, content); !put)
            log::warn("[paste_diag] could not put the result on the selection: {}", put.error());
    }
    const auto written = clock.monotonic_now();

    clock.sleep_for(kPauseBeforePaste);
    auto log_slow = [&](Clock::MonoTime keys_done, Clock::MonoTime restore_start) {
        const auto end = clock.monotonic_now();
        if (end - started > Ms(1500))
            log::warn("[paste_diag] slow paste: total={}ms write={}ms keys={}ms restore={}ms", whole_ms(end - started),
                      whole_ms(written - started), whole_ms(keys_done - written), whole_ms(end - restore_start));
    };

    if (target.window != 0 && service.desktop) {
        const auto active = service.desktop->active_window();
        if (!active || *active != target.window) {
            log::warn("[paste_diag] the window in front changed during the run — result stays on the clipboard, no paste");
            if (service.paste_window_changed_hook) service.paste_window_changed_hook();
            log_slow(clock.monotonic_now(), clock.monotonic_now());
            return PasteOutcome::WindowChanged;
        }
    }

    const std::uint64_t served_before = service.clipboard ? service.clipboard->requests_served(fetched_from) : 0;
    const auto keys = simulate_paste(service, target.style);
    const auto keys_done = clock.monotonic_now();
    if (keys != KeysOutcome::Sent) {
        log::warn("paste_result: injection failed — result stays on clipboard, no restore");
        log_slow(keys_done, keys_done);
        return keys == KeysOutcome::KeysHeld ? PasteOutcome::KeysHeld : PasteOutcome::KeysFailed;
    }

    if (!backup) {
        if (auto_clear_seconds > 0) schedule_clipboard_auto_clear(service_ptr, text, auto_clear_seconds);
        log_slow(keys_done, keys_done);
        return PasteOutcome::Pasted;
    }

    // Restore once the target has fetched what we wrote; a fixed pause alone would
    // hand a slow program the old clipboard.
    const auto restore_start = clock.monotonic_now();
    bool fetched = false;
    if (service.clipboard) fetched = service.clipboard->wait_for_request(fetched_from, served_before, kFetchBackstop);
    if (!fetched) log::warn("[paste_diag] the target did not fetch the result within {}ms", kFetchBackstop.count());
    if (const auto since_keys = clock.monotonic_now() - keys_done; since_keys < kPauseBeforeRestore)
        clock.sleep_for(kPauseBeforeRestore - since_keys);
    restore_clipboard(service, std::move(*backup));
    if (via_primary && service.clipboard) {
        std::lock_guard lock(CLIPBOARD_LOCK);
        if (service.clipboard->owns(Selection::Primary)) {
            if (previous_primary) {
                platform::ClipboardContent content;
                content.text = *previous_primary;
                if (service.clipboard->write(Selection::Primary, content)) primary_given_back() = *previous_primary;
            } else {
                (void)service.clipboard->clear(Selection::Primary);
            }
        }
    }
    log_slow(keys_done, restore_start);
    return PasteOutcome::Pasted;
}

bool paste_and_enter(const std::shared_ptr<ClipboardService>& service, std::string_view text,
                     domain::HotkeyExecutionMode mode, bool auto_enter, std::uint32_t auto_clear_seconds,
                     std::optional<ClipboardBackup> backup, const std::optional<TargetWindow>& target) {
    using domain::HotkeyExecutionMode;
    bool pasted = false;
    const char* mode_name = "overlay";
    switch (mode) {
        case HotkeyExecutionMode::Paste:
            mode_name = "paste";
            pasted = paste_result(service, text, false, 0, std::move(backup), target) == PasteOutcome::Pasted;
            break;
        case HotkeyExecutionMode::PasteClipboard:
            mode_name = "paste_clipboard";
            pasted = paste_result(service, text, true, auto_clear_seconds, std::nullopt, target) == PasteOutcome::Pasted;
            break;
        case HotkeyExecutionMode::Clipboard:
            mode_name = "clipboard";
            if (write_result_to_clipboard(*service, text, true, auto_clear_seconds > 0) && auto_clear_seconds > 0)
                schedule_clipboard_auto_clear(service, text, auto_clear_seconds);
            break;
        case HotkeyExecutionMode::Overlay: break;
    }
    log::info("[paste_diag] mode={} did_paste={} auto_enter={} auto_clear={}", mode_name, pasted, auto_enter,
              auto_clear_seconds);
    if (auto_enter && pasted) {
        log::info("[paste_diag] sleeping {}ms before simulate_enter", kPauseBeforeEnter.count());
        service->time().sleep_for(kPauseBeforeEnter);
        simulate_enter(*service);
        log::info("[paste_diag] simulate_enter done");
    }
    return pasted;
}

void schedule_clipboard_auto_clear(const std::shared_ptr<ClipboardService>& service, std::string_view text,
                                   std::uint32_t seconds) {
    const std::uint64_t expected = own_text_hash(text);
    const std::uint64_t generation = service->auto_clear_generation->fetch_add(1) + 1;
    std::thread([service, expected, generation, seconds] {
        service->time().sleep_for(std::chrono::seconds(seconds));
        if (service->auto_clear_generation->load() == generation) clear_clipboard_if_text_hash(*service, expected);
    }).detach();
}

}  // namespace qvx::infrastructure::clipboard
