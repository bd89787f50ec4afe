#include "runtime/timer_executor.h"

#include <atomic>
#include <thread>
#include <utility>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/caught_exception.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"
#include "runtime/steady_wait.h"

namespace nc {
// A named namespace rather than an anonymous one: TimerExecutor::Impl, a class of the public
// header, keeps a timer of this type.
namespace timer_executor_detail {

// The event loop blocks for at most one poll interval of real time before its timer queue reads
// the machine's steady clock again, so the timer expires by that clock (runtime/steady_wait.h).
struct PolledWaitTraits {
    static SteadyClock::duration to_wait_duration(const SteadyClock::duration& remaining)
    {
        return realWaitSlice(remaining);
    }
};

using SteadyTimer = boost::asio::basic_waitable_timer<SteadyClock, PolledWaitTraits>;

}  // namespace timer_executor_detail

using timer_executor_detail::SteadyTimer;

class TimerExecutor::Impl {
public:
    Impl(std::string name, std::int64_t delaySeconds, std::function<void()> task)
        : timer_(context_, steadyDeadline(SteadyClock::now(), delaySeconds)),
          name_(std::move(name)),
          task_(std::move(task))
    {
    }

    ~Impl()
    {
        try {
            stop();
        } catch (...) {
            logCaughtException("TimerExecutor '" + name_ + "' could not stop, ");
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void _run_context()
    {
        timer_.async_wait([this](const boost::system::error_code& error) { onTimer(error); });
        logging::debug("Launching background task: ", "TimerExecutor::Impl::_run_context", " '",
                       name_, "'");
        thread_ = startModuleThread([this] {
            QV_TRACE(logging::DEBUG, name_);
            try {
                context_.run();
            } catch (...) {
                logCaughtException("TimerExecutor '" + name_ + "' event loop, ");
            }
        });
    }

    void stop()
    {
        QV_TRACE(logging::DEBUG);
        stopping_.exchange(true);
        if (thread_.joinable()) {
            // The timer belongs to the loop's thread: cancel a pending wait there. Once the loop
            // has run out of work this is never run, and nothing is left to cancel.
            boost::asio::post(context_, [this] { timer_.cancel(); });
            // A self-join raises std::system_error (resource deadlock).
            joinModuleThread(thread_);
        }
        stopping_.store(false);
    }

private:
    // Runs once on the executor's thread.
    void onTimer(const boost::system::error_code& error)
    {
        const bool stopping = stopping_.load();
        if (error || stopping) {
            if (error != boost::asio::error::operation_aborted && !stopping)
                logging::error("Timer executor error: ", error.message(), " code: ", error.value());
            else
                logging::trace("Opertation cancelled");
            return;
        }
        try {
            task_();
        } catch (...) {
            logCaughtException("TimerExecutor '" + name_ + "' task, ");
        }
    }

    boost::asio::io_context context_;
    SteadyTimer timer_;
    std::string name_;
    std::function<void()> task_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TimerExecutor::TimerExecutor(std::string name, std::int64_t delaySeconds,
                             std::function<void()> task)
    : impl_(std::make_shared<Impl>(std::move(name), delaySeconds, std::move(task)))
{
}

TimerExecutor::~TimerExecutor() = default;

void TimerExecutor::start() { impl_->_run_context(); }

}  // namespace nc
