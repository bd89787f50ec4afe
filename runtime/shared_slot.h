// nc::SharedSlot<T>: an optional value that several threads read and replace, each access under
// the slot's own mutex. Readers get copies, so no reference into the slot outlives the lock.
// For per-object caches that tiles, the provider and background tasks fill and read at once.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace nc {

template <typename T>
class SharedSlot {
public:
    SharedSlot() = default;
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    // A copy of the value, or nothing.
    std::optional<T> get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value)
    {
        std::optional<T> previous(std::move(value));
        {
            std::lock_guard lock(mutex_);
            value_.swap(previous);
        }
        // The value replaced is destroyed after the lock is released.
    }

    void reset()
    {
        std::optional<T> previous;
        {
            std::lock_guard lock(mutex_);
            value_.swap(previous);
        }
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

}  // namespace nc
