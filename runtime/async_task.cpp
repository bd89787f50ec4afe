#include "runtime/async_task.h"

#include <chrono>
#include <utility>

#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"

namespace nc {

void AsyncTask::start(std::function<void()> task)
{
    if (future_.valid()) throw AsyncTaskException(err::GENERIC_ERROR, "Task already executed");
    future_ = std::async(std::launch::async, std::move(task));
}

void AsyncTask::join()
{
    QV_TRACE(logging::DEBUG);
    if (!future_.valid()) return;
    std::future<void> held = std::move(future_);
    try {
        held.get();
    } catch (...) {
        logCaughtException("Async task, ");
    }
}

std::int32_t AsyncTask::status() const
{
    if (!future_.valid()) return 0;
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 2 : 1;
}

}  // namespace nc
