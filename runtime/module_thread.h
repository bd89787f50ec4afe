// The module's reference counter, the threads of the module, and the calls of other threads into
// the module.
//
// DllCanUnloadNow tells the host that the module may be unloaded when the counter is 0. Every live
// COM object and server lock holds one count (com/module_references.h), and so does every thread
// the module starts, from before the thread exists until after its last instruction of module
// code: the platform takes that count and counts the thread as running before the thread is
// created, and hands the count back when the thread has ended (platform/module_thread.h). Every
// thread of the module is started here. A routine that a thread of the platform calls (the
// biometric framework's completion routine) holds one count while it runs, through a
// ModuleCallReference.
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

// Waits for `thread` to end; nothing when it is not joinable. A wait for another thread, so no
// tile lock may be held across it (runtime/tile_lock_check.h). Raises what std::thread::join
// raises: std::system_error for a thread that joins itself.
void joinModuleThread(std::thread& thread);

// One count held by a call of another thread into the module. Declared as the first local of the
// routine the platform calls, so that it is taken before the routine touches anything of the
// module and handed back after every other local is gone and every lock let go, the unlock that
// lets a waiting destructor go on among them: from then on the routine only returns. Without it
// a thread that waits for the routine (the end of a biometric session waits for its close
// completion) could let the last object go and the host unload the module while the routine
// still runs its code.
class ModuleCallReference {
public:
    ModuleCallReference() noexcept { moduleReferenceCounter().fetch_add(1); }
    ~ModuleCallReference() { moduleReferenceCounter().fetch_sub(1); }
    ModuleCallReference(const ModuleCallReference&) = delete;
    ModuleCallReference& operator=(const ModuleCallReference&) = delete;
};

}  // namespace nc
