#pragma once
// An in-memory Clipboard for tests: one store per selection with its owner
// (ours or another program's), the change counter, the history-exclusion flag,
// injected busy reads, and foreign copies scheduled at a time of the clock.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "platform/clipboard.hpp"
#include "platform/clipboard_watch.hpp"

namespace qvx::platform::fake {

class FakeClipboard final : public Clipboard, public ClipboardWatch {
public:
    explicit FakeClipboard(std::shared_ptr<Clock> clock);

    Result<void> write(Selection selection, const ClipboardContent& content) override;
    Result<void> clear(Selection selection) override;
    ClipboardData read(Selection selection, ClipboardFormat format) override;
    bool owns(Selection selection) override;
    std::uint64_t change_count() override;
    bool wait_for_change(std::uint64_t since, std::chrono::milliseconds timeout) override;
    std::uint64_t requests_served(Selection selection) override;
    bool wait_for_request(Selection selection, std::uint64_t since, std::chrono::milliseconds timeout) override;
    void hand_over_to_manager() override;
    void set_change_listener(std::function<void()> listener) override;
    bool marked_secret() override;

    // ---- another program's side ----
    // Another program copies this content now (it becomes the owner).
    void foreign_write(Selection selection, ClipboardContent content);
    // ... or at the clock's monotonic time `at` (applied by the next wait or read that reaches it).
    void schedule_foreign_write(Selection selection, ClipboardContent content, Clock::MonoTime at);
    // Another program fetches our data of the selection at `at` (counted as a served request).
    void schedule_fetch(Selection selection, Clock::MonoTime at);
    // The next n reads answer Busy.
    void fail_next_reads(int n);
    // The next n writes fail.
    void fail_next_writes(int n);
    // The next n asks for the secret hint get no answer (an owner still settling its take).
    void leave_next_hint_asks_unanswered(int n);

    // ---- inspection ----
    std::optional<ClipboardContent> content(Selection selection);
    bool foreign_owner(Selection selection);
    std::size_t writes();
    // Every content we wrote to the selection, in order.
    std::vector<ClipboardContent> write_log(Selection selection);
    bool handed_over();
    // The text each fetch of ours got (none: we held no text then), in order.
    std::vector<std::optional<std::string>> fetched(Selection selection);

private:
    struct Store {
        std::optional<ClipboardContent> content;
        bool ours = false;
        std::uint64_t served = 0;
        std::vector<std::optional<std::string>> fetched;
        std::vector<ClipboardContent> log;
    };
    struct Scheduled {
        Clock::MonoTime at;
        Selection selection;
        std::optional<ClipboardContent> content;  // none: a fetch
    };
    Store& store(Selection s) { return s == Selection::Clipboard ? stores_[0] : stores_[1]; }
    void apply_due_locked(Clock::MonoTime now);
    void apply_locked(const Scheduled& s);
    // Sleeps (on the clock) until the first scheduled event satisfying pred, at most timeout.
    template <class Pred>
    bool wait_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Pred pred);

    void notify_change();

    std::shared_ptr<Clock> clock_;
    std::mutex listener_mutex_;
    std::function<void()> listener_;
    std::mutex mutex_;
    Store stores_[2];
    std::uint64_t changes_ = 0;
    std::deque<Scheduled> scheduled_;
    int busy_reads_ = 0;
    int failing_writes_ = 0;
    int unanswered_hint_asks_ = 0;
    std::size_t writes_ = 0;
    bool handed_over_ = false;
};

}  // namespace qvx::platform::fake
