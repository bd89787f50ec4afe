// nc::AsyncTask: holds one background task started asynchronously, tells whether it runs or has
// finished, and joins it while logging whatever it threw.
//
//     empty --start--> running --the function returns or throws--> finished --join--> empty
//
// Dropping a held task (assigning another task object over it, or destroying the object) waits
// until its function has returned and drops its outcome, an exception too, without a log line.
// A task object is used by its owner's thread only; the function runs on a thread of the module
// (runtime/module_thread.h).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <thread>

namespace nc {

class AsyncTask {
public:
    AsyncTask() = default;
    AsyncTask(AsyncTask&& other) noexcept;
    // Drops the held task (waiting for it) and takes the other's.
    AsyncTask& operator=(AsyncTask&& other) noexcept;
    ~AsyncTask();

    // Starts `task` at once on another thread. Throws AsyncTaskException (1024, "Task already
    // executed") while a task is held, that is started and neither joined nor dropped.
    void start(std::function<void()> task);

    // Waits for the held task and logs at ERROR what it threw; never throws because of the task.
    // Afterwards the object is empty. Returns at once when no task is held.
    void join();

    // 0: no task held, 1: the held task runs, 2: it has finished and was not joined yet.
    std::int32_t status() const;

private:
    // Waits for the held thread, then forgets the outcome.
    void drop() noexcept;
    void waitForThread() noexcept;

    std::future<void> future_;
    std::thread thread_;  // a thread of the module (runtime/module_thread.h)
};

}  // namespace nc
