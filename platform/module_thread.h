// Threads that run a module's code and outlive the call that started them.
//
// On Windows such a thread holds a reference on its DLL, taken by the thread that creates it,
// and ends with FreeLibraryAndExitThread: the reference goes away in system code, after the
// thread's last instruction in the DLL, so the DLL cannot be unloaded under it, not even before
// the system has first scheduled it. This stand-in's form: the creating thread takes one count of
// the module's own reference counter through the platform before the thread exists, the new
// thread hands that counter to the platform as its first step, and the platform decrements it
// once when the thread ends, after the thread's start function and everything of the module it
// left behind (its thread object, the module's thread-local objects registered afterwards) have
// finished. libqvplatform.so is not module code, so unloading the module once the counter reads 0
// never pulls code from under a thread, whether it runs or is still to run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// On the creating thread, right before it creates the thread: one count of `counter`, and the
// thread counts as running (qvsim::moduleThreadsRunning) from now on.
void AddModuleReferenceForThread(std::atomic<std::int32_t>* counter) noexcept;

// The thread could not be created: the count AddModuleReferenceForThread took goes back.
void ReleaseModuleReferenceOfUnstartedThread(std::atomic<std::int32_t>* counter) noexcept;

// On the new thread, first, before any thread-local object of the module is touched: their
// destructors, registered later, then run before the decrement. Each call hands back, when the
// thread ends, one count that AddModuleReferenceForThread took for this thread. A thread that
// never returns to the system (the process exits first) never decrements.
void ReleaseModuleReferenceAtThreadExit(std::atomic<std::int32_t>* counter) noexcept;

namespace qvsim {

// How many threads hold a count they were created with and have not yet ended, from before they
// exist: a host waits for them before it unloads a module that is still in use.
std::size_t moduleThreadsRunning() noexcept;

// While held, a new thread of a module waits in ReleaseModuleReferenceAtThreadExit before it
// hands its counter over: it has run nothing of the module but that call, as a thread the
// system has not scheduled yet. Releasing lets every waiting thread go on; so does
// qvsim::reset().
void holdModuleThreadStarts();
void releaseModuleThreadStarts();
// Threads waiting in that hold now.
std::size_t heldModuleThreadStarts();

}  // namespace qvsim
