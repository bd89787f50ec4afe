#include "loginflow/flow/background_work.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "loginflow/flow/seams.h"
#include "runtime/module_thread.h"

namespace nc::LoginFlow {
namespace {

std::atomic<std::int32_t> running{0};

// Uncounts the work when the body ends, by a return or an exception.
struct CountedRun {
    CountedRun() = default;
    CountedRun(const CountedRun&) = delete;
    CountedRun& operator=(const CountedRun&) = delete;
    ~CountedRun() { running.fetch_sub(1); }
};

}  // namespace

std::int32_t runningBackgroundWork() noexcept { return running.load(); }

std::thread startBackgroundWork(std::function<void()> body)
{
    if (seams::takeStartFailure())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start failed");
    // Counted before the thread exists, so a caller never sees 0 while started work is pending.
    running.fetch_add(1);
    try {
        return startModuleThread([body = std::move(body)] {
            const CountedRun counted;
            body();
        });
    } catch (...) {
        running.fetch_sub(1);
        throw;
    }
}

}  // namespace nc::LoginFlow
