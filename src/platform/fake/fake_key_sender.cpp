/*
 * Records sent chords and plays the reaction of the program in front by scheduling work on the
 * shared fake clipboard. Sending reads the script under the mutex, then schedules with the mutex
 * released, at times taken from the injected clock. With the default delays, a copy sent at 100 ms
 * writes at 130 ms, and a paste sent at 100 ms fetches at 140 ms.
 */
#include "platform/fake/fake_key_sender.hpp"

namespace qvx::platform::fake {

FakeKeySender::FakeKeySender(std::shared_ptr<Clock> clock, std::shared_ptr<FakeClipboard> clipboard)
    : clock_(std::move(clock)), clipboard_(std::move(clipboard)) {}

Result<void> FakeKeySender::send(KeyChord chord) {
    std::optional<std::string> selection;
    std::chrono::milliseconds copy_delay, fetch_delay;
    {
        std::lock_guard lock(mutex_);
        // A scripted failure serves one send only, and that send is neither recorded nor passed on
        // to the clipboard.
        if (send_error_) {
            auto error = std::move(*send_error_);
            // Moving the text out leaves the optional engaged, so without the reset the next send
            // would fail as well.
            send_error_.reset();
            return fail(std::move(error));
        }
        sent_.push_back({chord, clock_->monotonic_now()});
        // Copied while locked, so a setter running meanwhile cannot change the script halfway
        // through this send.
        selection = selection_;
        copy_delay = copy_delay_;
        fetch_delay = fetch_delay_;
    }
    const auto now = clock_->monotonic_now();
    switch (chord) {
        case KeyChord::CtrlC:
        case KeyChord::CtrlShiftC:
            // With no selection the copy chord is still recorded and succeeds, but the clipboard
            // stays as it was. An empty string counts as a selection and is written.
            if (selection) {
                ClipboardContent content;
                content.text = *selection;
                clipboard_->schedule_foreign_write(Selection::Clipboard, std::move(content), now + copy_delay);
            }
            break;
        case KeyChord::CtrlV:
        case KeyChord::CtrlShiftV: clipboard_->schedule_fetch(Selection::Clipboard, now + fetch_delay); break;
        // This chord pastes from the primary selection, not from the clipboard the other paste
        // chords use.
        case KeyChord::ShiftInsert: clipboard_->schedule_fetch(Selection::Primary, now + fetch_delay); break;
        case KeyChord::Enter: break;
    }
    return ok();
}

void FakeKeySender::release_modifiers() {
    std::lock_guard lock(mutex_);
    // Only counted: modifiers_held() keeps following the time set by hold_modifiers_until.
    ++releases_;
}

bool FakeKeySender::modifiers_held() {
    std::lock_guard lock(mutex_);
    // The end time is exclusive: held until 500 ms means held at 499 and free at 500.
    return clock_->monotonic_now() < held_until_;
}

void FakeKeySender::set_selection(std::optional<std::string> text, std::chrono::milliseconds copy_delay) {
    std::lock_guard lock(mutex_);
    selection_ = std::move(text);
    copy_delay_ = copy_delay;
}

void FakeKeySender::set_fetch_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    fetch_delay_ = delay;
}

void FakeKeySender::hold_modifiers_until(Clock::MonoTime until) {
    std::lock_guard lock(mutex_);
    held_until_ = until;
}

void FakeKeySender::fail_next_send(std::string error) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
}

std::vector<SentChord> FakeKeySender::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t FakeKeySender::modifier_releases() {
    std::lock_guard lock(mutex_);
    return releases_;
}

}  // namespace qvx::platform::fake
