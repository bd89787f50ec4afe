#include "runtime/module_thread.h"

#include <utility>

#include "platform/module_thread.h"
#include "runtime/caught_exception.h"
#include "runtime/openssl_thread_state.h"
#include "runtime/tile_lock_check.h"

namespace nc {

std::atomic<std::int32_t>& moduleReferenceCounter() noexcept
{
    static std::atomic<std::int32_t> counter{0};
    return counter;
}

std::thread startModuleThread(std::function<void()> body)
{
    std::atomic<std::int32_t>& counter = moduleReferenceCounter();
    // Before the thread exists: from its creation on, before the system first runs it, the
    // module is in use.
    AddModuleReferenceForThread(&counter);
    try {
        return std::thread([&counter, body = std::move(body)]() mutable noexcept {
            // First, so that the count is handed back after everything else this thread does.
            ReleaseModuleReferenceAtThreadExit(&counter);
            // OpenSSL frees what it keeps for a thread when the thread ends, unless its clean-up
            // at the host's exit ran first: the host may unload the module and exit as soon as
            // the reference above goes back, so the thread's state goes once the body is done,
            // the logging of what it threw included.
            const OpenSslThreadStateRelease releaseThreadState;
            // Moved in here so that what the body holds (a client, a data store) is also
            // destroyed before the release above.
            const std::function<void()> run = std::move(body);
            try {
                run();
            } catch (...) {
                logCaughtException("Module thread, ");
            }
        });
    } catch (...) {
        ReleaseModuleReferenceOfUnstartedThread(&counter);
        throw;
    }
}

void joinModuleThread(std::thread& thread)
{
    if (!thread.joinable()) return;
    checkNoTileLockHeld("thread join");
    thread.join();
}

}  // namespace nc
