#include "runtime/module_thread.h"

#include <utility>

#include "platform/module_thread.h"
#include "runtime/caught_exception.h"

namespace nc {

std::atomic<std::int32_t>& moduleReferenceCounter() noexcept
{
    static std::atomic<std::int32_t> counter{0};
    return counter;
}

std::thread startModuleThread(std::function<void()> body)
{
    std::atomic<std::int32_t>& counter = moduleReferenceCounter();
    counter.fetch_add(1);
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
        counter.fetch_sub(1);
        throw;
    }
}

}  // namespace nc
