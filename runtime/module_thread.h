// The module's reference counter and the threads of the module.
//
// DllCanUnloadNow tells the host that the module may be unloaded when the counter is 0. Every live
// COM object and server lock holds one count (com/module_references.h), and so does every thread
// the module starts, from before the thread exists until after its last instruction of module
// code: the platform hands that count back when the thread has ended
// (platform/module_thread.h). Every thread of the module is started here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace nc {

// The counter itself; one per module image.
std::atomic<std::int32_t>& moduleReferenceCounter() noexcept;

// Starts `body` on a new thread that holds one module reference for its whole life. The caller
// joins or detaches the thread. Whatever `body` throws is logged at ERROR on the thread and goes
// no further. A thread that cannot be created raises the thread library's std::system_error and
// holds nothing.
std::thread startModuleThread(std::function<void()> body);

}  // namespace nc
