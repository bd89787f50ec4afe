// nc::ConcurrentQueue: a thread-safe first-in first-out queue that carries results from worker
// threads to a waiting thread. Where producers may outlive the consumer, create the queue on the
// heap and share it by pointer, so that it lives as long as its last user.
//
// A queue has no closed state: a consumer that waits without limit must be sure that a producer
// will push.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "runtime/concat.h"
#include "runtime/exceptions.h"
#include "runtime/steady_wait.h"
#include "runtime/tile_lock_check.h"

namespace nc {

template <typename T>
class ConcurrentQueue {
public:
    // Appends a copy of `item` and wakes one waiting consumer.
    void push(const T& item)
    {
        {
            std::lock_guard guard(lock_);
            items_.push_back(item);
        }
        available_.notify_one();
    }

    // The front item, waiting at most `seconds` on the machine's steady clock (0 or fewer: no
    // wait) for one to come. Throws QueueTimeoutException when the queue is still empty then.
    T pop(std::int64_t seconds)
    {
        std::unique_lock guard(lock_);
        const SteadyClock::time_point deadline = steadyDeadline(SteadyClock::now(), seconds);
        if (!waitUntil(available_, guard, deadline, [this] { return !items_.empty(); })) {
            guard.unlock();
            throw QueueTimeoutException(
                concat("Queue still empty after waiting for ", seconds, " seconds"));
        }
        return takeFront();
    }

    // The front item, waiting without limit for one to come.
    T pop()
    {
        checkNoTileLockHeld("wait for a queue");
        std::unique_lock guard(lock_);
        available_.wait(guard, [this] { return !items_.empty(); });
        return takeFront();
    }

    bool empty() const
    {
        std::lock_guard guard(lock_);
        return items_.empty();
    }

private:
    // With the lock held and an item queued.
    T takeFront()
    {
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::deque<T> items_;
    mutable std::mutex lock_;
    std::condition_variable available_;
};

}  // namespace nc
