#pragma once
// A value behind its own mutex. A guard that is destroyed while an exception
// unwinds marks the slot poisoned; every later lock() then fails with
// "<prefix>poisoned lock: another task failed inside".
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qvx {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner)
            : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    // prefix is the slot's name as it appears in the error, e.g. "Settings lock poisoned: ".
    explicit Guarded(std::string prefix, T value = T{})
        : prefix_(std::move(prefix)), value_(std::move(value)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Result<Guard> lock() {
        Guard guard(this);
        if (poisoned_) return fail(prefix_ + kPoisonedLockText);  // the guard releases the mutex
        return guard;
    }

    // The guard when the mutex is free and not poisoned; nothing otherwise (never waits).
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || poisoned_) return std::nullopt;
        return std::optional<Guard>(Guard(this, std::move(lock)));
    }

    // Marks the slot poisoned (a task failed while holding it).
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

    bool is_poisoned() {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

template <typename T>
using Slot = std::shared_ptr<Guarded<T>>;

template <typename T, typename... Args>
Slot<T> make_slot(std::string prefix, Args&&... args) {
    return std::make_shared<Guarded<T>>(std::move(prefix), T(std::forward<Args>(args)...));
}

}  // namespace qvx
