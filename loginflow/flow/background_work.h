// The login flow's background work: the check threads of a resolution and the resolution tasks
// of the resolver. Each runs on a thread of the module (runtime/module_thread.h), so the module
// stays loaded while one runs, and counts itself while it runs, so that a caller can tell when
// detached work that outlived its resolution has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace nc::LoginFlow {

// How many check threads and resolution tasks run at this moment.
std::int32_t runningBackgroundWork() noexcept;

// Starts `body` on a new module thread that counts itself from before it exists until `body` has
// returned or thrown. The caller joins or detaches the thread. A thread that cannot be started
// raises std::system_error (resource unavailable) and counts nothing.
std::thread startBackgroundWork(std::function<void()> body);

}  // namespace nc::LoginFlow
