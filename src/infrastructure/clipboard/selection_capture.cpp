/*
 * Gets the text selected in the target window by having that program copy it: the clipboard text
 * is read, a sentinel written over it, the copy chord sent, and whatever text replaces the
 * sentinel is taken as the selection. Windows with the PRIMARY style are read directly instead.
 * The shared grab state is opened before the first clipboard access, and each later return goes
 * through finish_auto_copy_grab, which replaces it with a fresh one. A capture stays on the
 * clipboard; a failure after the sentinel writes the previous text back.
 */
#include "infrastructure/clipboard/selection_capture.hpp"

#include <cctype>

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/clipboard/own_injection.hpp"

namespace qvx::infrastructure::clipboard {

// The leading NUL is added by count, since a plain literal starting with it would convert to an
// empty string.
const std::string AUTO_COPY_SENTINEL = std::string(1, '\0') + "__quorvalentix_auto_copy_sentinel__";

namespace {

using platform::Selection;

// An empty text is blank too. The unsigned char matters: isspace is undefined for the negative
// values a plain char can hold.
bool blank(const std::string& text) {
    for (unsigned char c : text)
        if (!std::isspace(c)) return false;
    return true;
}

std::string no_selection_message() {
    return locale::translate_key("error.auto_copy_no_selection") + "\n" + locale::translate_key("hint.auto_copy_before");
}

std::string busy_message() { return locale::translate_key("error.clipboard.busy"); }

// The three flags are positional, so a swapped pair still compiles. The callers pass untouched as
// true on the returns that come before the sentinel step and in the PRIMARY path.
AutoCopyFailure failure(std::string message, bool modifiers_held, bool nothing_copied, bool untouched) {
    return AutoCopyFailure{std::move(message), modifiers_held, nothing_copied, untouched};
}

// Counts UTF-8 characters and cuts after `limit` of them.
std::pair<std::size_t, std::string> count_and_prefix(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut never
        // splits one. For "aéb" (4 bytes) and limit 2, b at byte 3 sets the cut: the result is 3
        // characters and the prefix "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) cut = std::min(cut, i);
        ++chars;
    }
    return {chars, text.substr(0, cut)};
}

// xterm and urxvt: the selection is PRIMARY itself; no key reaches the terminal.
AutoCopyResult capture_primary(ClipboardService& service) {
    auto text = read_clipboard_text(service, Selection::Primary);
    // No value is a failed read and reported as busy; a blank text was read but means no
    // selection.
    if (!text) {
        finish_auto_copy_grab(std::nullopt, service.time());
        return tl::unexpected(failure(busy_message(), false, false, true));
    }
    log::info("[auto_copy_diag] selection read from PRIMARY: {} chars, empty={}", text->size(), blank(*text));
    if (blank(*text)) {
        finish_auto_copy_grab(std::nullopt, service.time());
        return tl::unexpected(failure(no_selection_message(), false, true, true));
    }
    // The run reads its input from the clipboard, as after a Ctrl+C: the selection goes
    // there (the caller's backup brings the earlier clipboard back afterwards).
    if (auto written = write_clipboard_text(service, *text, false); !written) {
        finish_auto_copy_grab(std::nullopt, service.time());
        return tl::unexpected(failure(busy_message(), false, false, true));
    }
    log::info("[auto_copy_diag] SUCCESS captured {} chars", text->size());
    finish_auto_copy_grab(*text, service.time());
    record_own_text(service, *text, true);
    return *text;
}

}  // namespace

AutoCopyGrab& auto_copy_grab() {
    static AutoCopyGrab grab;
    return grab;
}

AutoCopyResult auto_copy_selection(ClipboardService& service, bool needs_modifier_release,
                                   const std::optional<TargetWindow>& target_in) {
    log::info("[auto_copy_diag] START needs_modifier_release={}", needs_modifier_release);
    if (needs_modifier_release) {
        const bool released = wait_for_modifiers_released(service);
        log::info("[auto_copy_diag] wait_for_modifiers_released returned {}", released);
        // The grab is not open yet, so this return has nothing to finish.
        if (!released) return tl::unexpected(failure(no_selection_message(), true, false, true));
    }
    const TargetWindow target = target_in ? *target_in : current_target_window(service);
    {
        // Clears what an earlier run left expected. The block releases the lock before
        // finish_auto_copy_grab has to take it.
        auto& grab = auto_copy_grab();
        std::lock_guard lock(grab.lock);
        grab.state.expected.reset();
        grab.state.in_progress = true;
        grab.state.seen_during_grab = false;
    }
    if (target.style == PasteStyle::PrimarySelection) return capture_primary(service);

    // Must be read before the sentinel replaces it: the later failure returns write this text
    // back.
    auto previous = read_clipboard_text(service);
    if (!previous) {
        finish_auto_copy_grab(std::nullopt, service.time());
        return tl::unexpected(failure(busy_message(), false, false, true));
    }
    write_clipboard_text_or_log(service, AUTO_COPY_SENTINEL);
    log::info("[auto_copy_diag] sentinel written, backup={} chars", previous->size());

    // The owner change that the copy causes is what we wait for; the sentinel's own is already counted.
    const std::uint64_t changes_before = service.clipboard ? service.clipboard->change_count() : 0;
    const auto chord = target.style == PasteStyle::TerminalCtrlShift ? platform::KeyChord::CtrlShiftC
                                                                     : platform::KeyChord::CtrlC;
    mark_own_injection_in_progress();
    Result<void> sent = fail("no key sender on this system");
    if (service.keys) {
        // No modifier the user still holds may change the copy.
        service.keys->release_modifiers();
        sent = service.keys->send(chord);
    }
    // Also reached when nothing was sent; otherwise own_injection_active would keep answering
    // true.
    mark_own_injection_finished(service.time().monotonic_now());
    if (!sent) log::error("[inject] could not send {}: {}", platform::key_chord_name(chord), sent.error());
    log::info("[auto_copy_diag] simulate_ctrl_c done, waiting up to {}ms for the copy", kCopyWaitLimit.count());
    std::optional<std::string> after;
    if (sent && service.clipboard) {
        // A clipboard manager may take the sentinel over first: wait on for the program's copy.
        auto& clock = service.time();
        // One deadline covers all rounds: if the first change comes after 100 ms, the next wait
        // gets the limit less 100 ms.
        const auto deadline = clock.monotonic_now() + kCopyWaitLimit;
        std::uint64_t seen = changes_before;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic_now());
            if (left.count() <= 0 || !service.clipboard->wait_for_change(seen, left)) break;
            // Taken before the read, so a change that lands during the read is still newer than
            // seen for the next wait.
            seen = service.clipboard->change_count();
            after = read_clipboard_text(service);
            if (!after || *after != AUTO_COPY_SENTINEL) break;
        }
    }
    // Covers a failed send and a wait without any change, and gives a failed read a second try.
    if (!after) after = read_clipboard_text(service);
    if (!after) {
        write_clipboard_text_or_log(service, *previous);
        finish_auto_copy_grab(std::nullopt, service.time());
        return tl::unexpected(failure(busy_message(), false, false, false));
    }
    const bool sentinel_still = *after == AUTO_COPY_SENTINEL;
    log::info("[auto_copy_diag] clipboard AFTER Ctrl+C: {} chars, empty={}, sentinel_still={}", after->size(),
              blank(*after), sentinel_still);
    if (sentinel_still || blank(*after)) {
        write_clipboard_text_or_log(service, *previous);
        finish_auto_copy_grab(std::nullopt, service.time());
        return tl::unexpected(failure(no_selection_message(), false, true, false));
    }
    log::info("[auto_copy_diag] SUCCESS captured {} chars", after->size());
    finish_auto_copy_grab(*after, service.time());
    record_own_text(service, *after, true);
    return *after;
}

ClipboardSnapshot make_text_snapshot(const std::string& text) {
    ClipboardSnapshot snapshot;
    snapshot.kind = "text";
    auto [chars, preview] = count_and_prefix(text, 400);
    snapshot.char_count = chars;
    snapshot.preview = std::move(preview);
    // At 400 characters the preview already holds everything; 401 keeps the full text as well, and
    // 50,001 leaves only the preview and the count.
    if (chars >= 401 && chars <= 50000) snapshot.full_text = text;
    return snapshot;
}

void finish_auto_copy_grab(const std::optional<std::string>& captured, Clock& clock) {
    auto& grab = auto_copy_grab();
    std::lock_guard lock(grab.lock);
    const auto now = clock.monotonic_now();
    // Saved before the reset wipes it: a capture is left as expected, with its time, only if it
    // was not seen during the grab.
    const bool seen = grab.state.seen_during_grab;
    grab.state = AutoCopyGrabState{};
    if (captured && !seen) grab.state.expected = std::pair{make_text_snapshot(*captured), now};
}

}  // namespace qvx::infrastructure::clipboard
