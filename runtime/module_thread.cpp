#include "runtime/module_thread.h"

#include <utility>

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
