// nc::TimerExecutor: runs one task once, a number of seconds after the executor was created, on a
// thread of its own, unless the executor is destroyed first.
//
//     created (timer armed, no thread) --start--> started (thread runs the event loop)
//         --> fired (the task ran) or cancelled (destroyed before the expiry: the task never runs)
//         --> stopped (thread joined) --> destroyed
//
// The delay counts from construction, not from start: a start after the expiry runs the task at
// once. Destroying a started executor cancels a pending wait and waits for a running task; it
// must not happen on the executor's own thread (from within its task). A task that throws is
// logged at ERROR on the executor's thread; nothing leaves that thread.
//
// The delay follows the machine's steady clock (runtime/steady_wait.h), so tests that hold that
// clock still decide when the task runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nc {

class TimerExecutor {
public:
    // Arms the timer to now + `delaySeconds`; starts no thread.
    TimerExecutor(std::string name, std::int64_t delaySeconds, std::function<void()> task);
    ~TimerExecutor();
    TimerExecutor(const TimerExecutor&) = delete;
    TimerExecutor& operator=(const TimerExecutor&) = delete;

    // Starts the executor's thread; at most once per executor. A thread that cannot be created
    // raises the thread library's std::system_error; the executor can still be destroyed.
    void start();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nc
