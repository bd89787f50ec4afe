// The process's copy of the final time stamp: 0 while nothing was read or written in this process.
// Shared by the grace-period functions; tests clear it to stand for a new process.
#pragma once

#include <atomic>
#include <cstdint>

namespace nc::grace_period::detail {

extern std::atomic<std::int64_t> finalTimeStampCache;

}  // namespace nc::grace_period::detail
