// Threads that run a module's code and outlive the call that started them.
//
// On Windows such a thread holds a reference on its DLL and ends with FreeLibraryAndExitThread:
// the reference goes away in system code, after the thread's last instruction in the DLL, so the
// DLL cannot be unloaded under it. This stand-in's form: the thread hands the platform the
// module's own reference counter, which the thread already counted itself in, and the platform
// decrements it once when the thread ends, after the thread's start function and everything of
// the module it left behind (its thread object, the module's thread-local objects registered
// afterwards) have finished. libqvplatform.so is not module code, so unloading the module once
// the counter reads 0 never pulls code from under a running thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Call first on the thread, before any thread-local object of the module is touched: their
// destructors, registered later, then run before the decrement. Several calls on one thread
// decrement once each. A thread that never returns to the system (the process exits first) never
// decrements.
void ReleaseModuleReferenceAtThreadExit(std::atomic<std::int32_t>* counter) noexcept;

namespace qvsim {

// How many threads have handed a reference over and not yet ended: a host waits for them before it
// unloads a module that is still in use.
std::size_t moduleThreadsRunning() noexcept;

}  // namespace qvsim
