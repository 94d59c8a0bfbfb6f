#pragma once
// In-process channels of the capture engine: any number of senders, one receiver.
// A send never waits (an unbounded queue; a bounded one refuses when full); a
// receive waits without limit, until a deadline, or not at all. The channel
// closes for the receiver when every sender is gone, and for the senders when
// the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qvx::infrastructure::audio {

template <typename T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
};

enum class RecvStatus { Message, Timeout, Closed };

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone or a bounded channel is full (the message is dropped).
    bool send(T value) const {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
            if (core_->capacity && core_->queue.size() >= core_->capacity) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->ready.notify_one();
        return true;
    }
    // As send, but a message that cannot be queued stays with the caller.
    bool try_send(T& value) const {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
            if (core_->capacity && core_->queue.size() >= core_->capacity) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->ready.notify_one();
        return true;
    }
    bool connected() const {
        if (!core_) return false;
        std::lock_guard lock(core_->mutex);
        return core_->receiver_alive;
    }
    explicit operator bool() const { return static_cast<bool>(core_); }
    void reset() {
        if (!core_) return;
        bool last = false;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) core_->ready.notify_all();
        core_.reset();
    }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    std::shared_ptr<ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits without limit; nothing once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop(lock);
    }
    template <typename Clock, typename Dur>
    RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
        std::unique_lock lock(core_->mutex);
        if (!core_->ready.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; }))
            return RecvStatus::Timeout;
        out = pop(lock);
        return out ? RecvStatus::Message : RecvStatus::Closed;
    }
    template <typename Rep, typename Period>
    RecvStatus recv_for(std::chrono::duration<Rep, Period> wait, std::optional<T>& out) {
        return recv_until(std::chrono::steady_clock::now() + wait, out);
    }
    std::optional<T> try_recv() {
        std::unique_lock lock(core_->mutex);
        return pop(lock);
    }
    bool closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->queue.empty() && core_->senders == 0;
    }
    explicit operator bool() const { return static_cast<bool>(core_); }
    // Refuses further sends and drops what is queued.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
        }
        core_.reset();
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (core_->queue.empty()) return std::nullopt;
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        return value;
    }
    std::shared_ptr<ChannelCore<T>> core_;
};

template <typename T>
struct ChannelPair {
    Sender<T> tx;
    Receiver<T> rx;
};

// capacity 0: unbounded.
template <typename T>
ChannelPair<T> make_channel(std::size_t capacity = 0) {
    auto core = std::make_shared<ChannelCore<T>>();
    core->capacity = capacity;
    ChannelPair<T> pair{Sender<T>(core), Receiver<T>(core)};
    return pair;
}

}  // namespace qvx::infrastructure::audio
