#include "runtime/module_thread.h"

#include <utility>

#include <openssl/crypto.h>

#include "platform/module_thread.h"
#include "runtime/caught_exception.h"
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
        return std::thread([&counter, body = std::move(body)]() noexcept {
            // First, so that the count is handed back after everything else this thread does.
            ReleaseModuleReferenceAtThreadExit(&counter);
            try {
                body();
            } catch (...) {
                logCaughtException("Module thread, ");
            }
            // OpenSSL frees what it keeps for a thread (its error queue, its random generators)
            // when the thread ends, unless its clean-up at the host's exit ran first: the host
            // may unload the module and exit as soon as the reference above goes back, so the
            // thread's state goes now.
            OPENSSL_thread_stop();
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
