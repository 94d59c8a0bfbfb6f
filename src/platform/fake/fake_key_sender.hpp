#pragma once
// A recording KeySender for tests, with a scripted program in front: it answers
// a copy chord by putting its selection on the fake clipboard after a delay, and
// fetches the clipboard after a delay when it gets a paste chord (what it
// fetched is what it pasted: FakeClipboard::fetched).
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/key_sender.hpp"

namespace qvx::platform::fake {

struct SentChord {
    KeyChord chord;
    Clock::MonoTime at;
};

class FakeKeySender final : public KeySender {
public:
    FakeKeySender(std::shared_ptr<Clock> clock, std::shared_ptr<FakeClipboard> clipboard);

    Result<void> send(KeyChord chord) override;
    void release_modifiers() override;
    bool modifiers_held() override;

    // ---- the program in front ----
    // Its selection (none: nothing selected, a copy changes nothing) and how long it takes to copy.
    void set_selection(std::optional<std::string> text, std::chrono::milliseconds copy_delay = std::chrono::milliseconds(30));
    // How long it takes to fetch the clipboard after a paste chord.
    void set_fetch_delay(std::chrono::milliseconds delay);
    // The user holds a modifier until the clock's monotonic time `until`.
    void hold_modifiers_until(Clock::MonoTime until);
    void fail_next_send(std::string error);

    std::vector<SentChord> sent();
    std::size_t modifier_releases();

private:
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<FakeClipboard> clipboard_;
    std::mutex mutex_;
    std::optional<std::string> selection_;
    std::chrono::milliseconds copy_delay_{30};
    std::chrono::milliseconds fetch_delay_{40};
    Clock::MonoTime held_until_{};
    std::optional<std::string> send_error_;
    std::vector<SentChord> sent_;
    std::size_t releases_ = 0;
};

}  // namespace qvx::platform::fake
