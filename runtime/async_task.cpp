#include "runtime/async_task.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"

namespace nc {

AsyncTask::AsyncTask(AsyncTask&& other) noexcept
    : future_(std::move(other.future_)), thread_(std::move(other.thread_))
{
}

AsyncTask& AsyncTask::operator=(AsyncTask&& other) noexcept
{
    if (this != &other) {
        drop();
        future_ = std::move(other.future_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

AsyncTask::~AsyncTask() { drop(); }

void AsyncTask::start(std::function<void()> task)
{
    if (future_.valid()) throw AsyncTaskException(err::GENERIC_ERROR, "Task already executed");
    // The outcome travels through a promise that the thread owns; std::function wants a copyable
    // function, so the promise is shared.
    auto outcome = std::make_shared<std::promise<void>>();
    std::future<void> future = outcome->get_future();
    thread_ = startModuleThread([outcome, task = std::move(task)] {
        try {
            task();
            outcome->set_value();
        } catch (...) {
            outcome->set_exception(std::current_exception());
        }
    });
    future_ = std::move(future);
}

void AsyncTask::join()
{
    QV_TRACE(logging::DEBUG);
    if (!future_.valid()) return;
    std::future<void> held = std::move(future_);
    waitForThread();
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

void AsyncTask::drop() noexcept
{
    waitForThread();
    future_ = {};
}

void AsyncTask::waitForThread() noexcept
{
    try {
        joinModuleThread(thread_);
    } catch (...) {
        // Only a join from the task's own thread fails; the thread then ends on its own.
        thread_.detach();
    }
}

}  // namespace nc
