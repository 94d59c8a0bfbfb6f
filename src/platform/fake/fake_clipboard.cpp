/*
 * Simulates the clipboard and the other programs using it, on a clock the test supplies. Scheduled
 * foreign writes and fetches wait in a queue and take effect when a later call finds them due or a
 * wait reaches their time. mutex_ guards the stores, the queue and the counters; listener_mutex_
 * guards the listener, which is called after mutex_ is released. The change counter follows
 * CLIPBOARD only, not the other selection.
 */
#include "platform/fake/fake_clipboard.hpp"

#include <algorithm>

namespace qvx::platform::fake {

FakeClipboard::FakeClipboard(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Result<void> FakeClipboard::write(Selection selection, const ClipboardContent& content) {
    {
        std::lock_guard lock(mutex_);
        // Foreign writes already due must land first; applied later, they would replace the
        // content written here although they came before it.
        apply_due_locked(clock_->monotonic_now());
        // A refusal is used up before the content is checked, so an empty write consumes one as
        // well.
        if (failing_writes_ > 0) {
            --failing_writes_;
            return fail("clipboard write refused");
        }
        if (!content.text && !content.html && !content.png && content.files.empty())
            return fail("nothing to put on the clipboard");
        auto& s = store(selection);
        s.content = content;
        s.ours = true;
        s.log.push_back(content);
        ++writes_;
        if (selection == Selection::Clipboard) ++changes_;
    }
    // Called outside the block above, because a listener that reads the clipboard needs mutex_.
    if (selection == Selection::Clipboard) notify_change();
    return ok();
}

Result<void> FakeClipboard::clear(Selection selection) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        auto& s = store(selection);
        // Another program's content is left in place, and the call still succeeds without a change
        // being counted.
        if (s.ours) {
            s.content.reset();
            s.ours = false;
            if (selection == Selection::Clipboard) ++changes_, changed = true;
        }
    }
    if (changed) notify_change();
    return ok();
}

void FakeClipboard::set_change_listener(std::function<void()> listener) {
    // notify_change() holds this mutex while the listener runs, so replacing it waits for a call
    // in progress to end.
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

bool FakeClipboard::marked_secret() {
    std::lock_guard lock(mutex_);
    // No answer looks the same to the caller as an unmarked content: false, even when the secret
    // flag is set.
    if (unanswered_hint_asks_ > 0) {
        --unanswered_hint_asks_;
        return false;
    }
    const auto& content = store(Selection::Clipboard).content;
    return content && content->exclude_from_history;
}

void FakeClipboard::notify_change() {
    std::lock_guard lock(listener_mutex_);
    // Runs under listener_mutex_, so the listener must not set a new listener or write to
    // CLIPBOARD itself; both would lock this mutex again on the same thread.
    if (listener_) listener_();
}

ClipboardData FakeClipboard::read(Selection selection, ClipboardFormat format) {
    std::lock_guard lock(mutex_);
    apply_due_locked(clock_->monotonic_now());
    ClipboardData out;
    auto& s = store(selection);
    // Our own content is never busy, and reading it leaves the count untouched for later reads.
    if (busy_reads_ > 0 && !s.ours) {
        --busy_reads_;
        out.status = ReadStatus::Busy;
        return out;
    }
    if (!s.content) return out;
    return read_content(*s.content, format);
}

bool FakeClipboard::owns(Selection selection) {
    std::lock_guard lock(mutex_);
    return store(selection).ours;
}

std::uint64_t FakeClipboard::change_count() {
    std::lock_guard lock(mutex_);
    apply_due_locked(clock_->monotonic_now());
    return changes_;
}

// Applies events one by one and tests pred after each. With a timeout of 100 ms and events at 30,
// 60 and 200 ms, it sleeps to 30, applies and tests, then sleeps to 60; if that one satisfies pred
// it returns there, and the event at 200 stays queued.
template <class Pred>
bool FakeClipboard::wait_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Pred pred) {
    const auto start = clock_->monotonic_now();
    const auto deadline = start + timeout;
    apply_due_locked(start);
    if (pred()) return true;
    std::sort(scheduled_.begin(), scheduled_.end(),
              [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
    while (!scheduled_.empty() && scheduled_.front().at <= deadline) {
        const auto next = scheduled_.front();
        scheduled_.pop_front();
        const auto now = clock_->monotonic_now();
        if (next.at > now) {
            // Unlocked during the sleep so that other threads can use the clipboard; next is a
            // copy already taken off the queue.
            lock.unlock();
            clock_->sleep_for(next.at - now);
            lock.lock();
        }
        apply_locked(next);
        if (pred()) return true;
    }
    const auto now = clock_->monotonic_now();
    // No queued event is left before the deadline, so the remaining time is slept through; the
    // last test of pred sees what other threads did meanwhile.
    if (deadline > now) {
        lock.unlock();
        clock_->sleep_for(deadline - now);
        lock.lock();
    }
    return pred();
}

bool FakeClipboard::wait_for_change(std::uint64_t since, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Compares for inequality, so a change made after the caller read the counter but before this
    // call returns true at once.
    return wait_locked(lock, timeout, [&] { return changes_ != since; });
}

std::uint64_t FakeClipboard::requests_served(Selection selection) {
    std::lock_guard lock(mutex_);
    apply_due_locked(clock_->monotonic_now());
    return store(selection).served;
}

bool FakeClipboard::wait_for_request(Selection selection, std::uint64_t since, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wait_locked(lock, timeout, [&] { return store(selection).served != since; });
}

void FakeClipboard::hand_over_to_manager() {
    std::lock_guard lock(mutex_);
    handed_over_ = true;
}

void FakeClipboard::foreign_write(Selection selection, ClipboardContent content) {
    {
        std::lock_guard lock(mutex_);
        apply_locked({clock_->monotonic_now(), selection, std::move(content)});
    }
    if (selection == Selection::Clipboard) notify_change();
}

void FakeClipboard::schedule_foreign_write(Selection selection, ClipboardContent content, Clock::MonoTime at) {
    std::lock_guard lock(mutex_);
    // Added unsorted; apply_due_locked() and wait_locked() sort by time before they take events.
    scheduled_.push_back({at, selection, std::move(content)});
}

void FakeClipboard::schedule_fetch(Selection selection, Clock::MonoTime at) {
    std::lock_guard lock(mutex_);
    scheduled_.push_back({at, selection, std::nullopt});
}

void FakeClipboard::fail_next_reads(int n) {
    std::lock_guard lock(mutex_);
    // Sets the count and does not add to it, so 0 cancels what is left.
    busy_reads_ = n;
}

void FakeClipboard::leave_next_hint_asks_unanswered(int n) {
    std::lock_guard lock(mutex_);
    unanswered_hint_asks_ = n;
}

void FakeClipboard::fail_next_writes(int n) {
    std::lock_guard lock(mutex_);
    failing_writes_ = n;
}

std::optional<ClipboardContent> FakeClipboard::content(Selection selection) {
    std::lock_guard lock(mutex_);
    apply_due_locked(clock_->monotonic_now());
    return store(selection).content;
}

bool FakeClipboard::foreign_owner(Selection selection) {
    std::lock_guard lock(mutex_);
    auto& s = store(selection);
    return s.content && !s.ours;
}

std::vector<ClipboardContent> FakeClipboard::write_log(Selection selection) {
    std::lock_guard lock(mutex_);
    return store(selection).log;
}

std::size_t FakeClipboard::writes() {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::optional<std::string>> FakeClipboard::fetched(Selection selection) {
    std::lock_guard lock(mutex_);
    apply_due_locked(clock_->monotonic_now());
    return store(selection).fetched;
}

bool FakeClipboard::handed_over() {
    std::lock_guard lock(mutex_);
    return handed_over_;
}

// The caller must hold mutex_. Events are applied in time order, so the latest due write is the
// one that remains; events with equal times have no fixed order, as std::sort is not stable.
void FakeClipboard::apply_due_locked(Clock::MonoTime now) {
    std::sort(scheduled_.begin(), scheduled_.end(),
              [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
    while (!scheduled_.empty() && scheduled_.front().at <= now) {
        auto next = scheduled_.front();
        scheduled_.pop_front();
        apply_locked(next);
    }
}

void FakeClipboard::apply_locked(const Scheduled& s) {
    auto& st = store(s.selection);
    if (!s.content) {
        // A fetch counts only while we own the selection; otherwise the other program is not
        // asking us, and the event is dropped.
        if (st.ours) {
            ++st.served;
            st.fetched.push_back(st.content ? st.content->text : std::nullopt);
        }
        return;
    }
    st.content = s.content;
    // A foreign write ends our ownership, so later fetches are no longer counted as served by us.
    st.ours = false;
    if (s.selection == Selection::Clipboard) ++changes_;
}

}  // namespace qvx::platform::fake
