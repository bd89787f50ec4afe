// nc::ConcurrentTasks: races several lookups that each produce a text. Every task runs on its own
// detached thread and pushes its result into a shared queue; the caller takes the results first
// come, first served, with a time limit per wait.
//
//     nc::ConcurrentTasks tasks;
//     nc::logging::debug("Launching background task: ", "upnFromDirectory");
//     tasks.run(upnFromDirectory, samName);
//     ...
//     while (!tasks.isDone())
//         if (auto upn = tasks.tryGetResult(1); upn && !upn->empty()) return *upn;
//
// The owner may be destroyed while tasks still run: each task holds its own references to the
// queue and the running count, pushes its late result into the queue that nobody reads any more,
// and the queue is freed with its contents when the last task has ended. The destruction never
// waits for a task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/concurrent_queue.h"

namespace nc {

class ConcurrentTasks {
public:
    // A task: takes the argument text and returns the result text (which may be empty).
    using Task = std::string (*)(const std::string& argument);

    ConcurrentTasks();

    // Starts `task` with `argument` on a new detached thread. A thread that cannot be created
    // raises the thread library's std::system_error.
    void run(Task task, std::string argument);

    // The next result, waiting at most `seconds` on the machine's steady clock. Throws
    // ConcurrentTasksEmpty when nothing runs and nothing is queued, ConcurrentTasksTimeOut when
    // the wait expires.
    std::string getResult(std::int64_t seconds);

    // getResult with every exception turned into an empty optional.
    std::optional<std::string> tryGetResult(std::int64_t seconds);

    // True when no task runs and no result is queued. It may answer false just before the last
    // task ends, but never true while a result is still to come.
    bool isDone() const;

private:
    std::shared_ptr<ConcurrentQueue<std::string>> results_;
    std::shared_ptr<std::atomic<std::uint64_t>> running_;
};

}  // namespace nc
