/*
 * Sets every registered cancel flag when the program is ending. A Registration holds the id of its
 * flag's entry and removes that entry when destroyed or assigned over; one mutex guards the list.
 */
#include "core/exit_cancel.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace qvx::exit_cancel {

namespace {

// Never destroyed: threads still running at the process's end may touch it.
struct Registry {
    std::atomic<bool> ending{false};
    std::mutex mutex;
    // Starts at 1 because 0 marks a Registration that owns nothing. reset leaves it running, so an
    // old Registration cannot remove a newer entry.
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, Flag>> flags;
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

void unregister(std::uint64_t id) {
    if (id == 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.flags, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace

bool program_ending() { return registry().ending.load(std::memory_order_acquire); }

void request() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ending.store(true, std::memory_order_release);
    for (auto& [id, flag] : r.flags)
        if (flag) flag->store(true);
}

void reset() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ending.store(false, std::memory_order_release);
    r.flags.clear();
}

Registration::~Registration() { unregister(id_); }

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Drops the entry held so far before taking over the other id, which is then zeroed so
        // that only one object removes it.
        unregister(id_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

Registration cancel_on_exit(Flag flag) {
    if (!flag) return Registration{};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Checked under the mutex that request holds, so a flag is either in the list by then or set
    // here.
    if (r.ending.load()) flag->store(true);
    const std::uint64_t id = r.next_id++;
    r.flags.emplace_back(id, std::move(flag));
    return Registration{id};
}

}  // namespace qvx::exit_cancel
