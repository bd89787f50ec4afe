// Observes the tile lock check (runtime/tile_lock_check.h) instead of letting it abort: while a
// TileLockCheckObserver lives, every check that fails records the name of its call here and the
// call goes on. Only in the builds with the check (QV_LOCK_CHECKS).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/tile_lock_check.h"

#if QV_TILE_LOCK_CHECKS_ENABLED

namespace qvtest {

class TileLockCheckObserver {
public:
    TileLockCheckObserver()
    {
        clear();
        previous_ = nc::setTileLockFailureHandler(&record);
    }
    ~TileLockCheckObserver() { nc::setTileLockFailureHandler(previous_); }
    TileLockCheckObserver(const TileLockCheckObserver&) = delete;
    TileLockCheckObserver& operator=(const TileLockCheckObserver&) = delete;

    // The calls whose check failed, in order, on any thread.
    std::vector<std::string> failedCalls() const
    {
        const std::lock_guard lock(mutex());
        return recorded();
    }

    void clear()
    {
        const std::lock_guard lock(mutex());
        recorded().clear();
    }

private:
    static void record(const char* call)
    {
        const std::lock_guard lock(mutex());
        recorded().emplace_back(call);
    }
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::string>& recorded()
    {
        static std::vector<std::string> instance;
        return instance;
    }

    nc::TileLockFailureHandler previous_ = nullptr;
};

}  // namespace qvtest

#endif
