#pragma once
// The shell's managed-state registry: one shared record per type, looked up by type.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qvx::state {

class ManagedState {
public:
    // Returns false (and keeps the first record) when a record of this type is already managed.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return records_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    template <typename T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = records_.find(std::type_index(typeid(T)));
        if (it == records_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Drops every record (at the end of the run: AppState holds the handle that holds it).
    void clear() {
        std::unordered_map<std::type_index, std::shared_ptr<void>> records;
        {
            std::lock_guard lock(mutex_);
            records.swap(records_);
        }
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace qvx::state
