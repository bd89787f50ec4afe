#include "runtime/concurrent_tasks.h"

#include <exception>
#include <thread>
#include <utility>

#include "runtime/log.h"
#include "runtime/module_thread.h"

namespace nc {
namespace {

// What a task's thread owns: its argument and its own references to the owner's counter and
// queue, which keep both alive after the owner is gone.
struct TaskRecord {
    std::string argument;
    ConcurrentTasks::Task task;
    std::shared_ptr<std::atomic<std::uint64_t>> running;
    std::shared_ptr<ConcurrentQueue<std::string>> results;
};

// Decrements the running count exactly once, however the task body is left.
class RunningCountRelease {
public:
    explicit RunningCountRelease(std::atomic<std::uint64_t>& running) : running_(running) {}
    ~RunningCountRelease() { running_.fetch_sub(1); }
    RunningCountRelease(const RunningCountRelease&) = delete;
    RunningCountRelease& operator=(const RunningCountRelease&) = delete;

private:
    std::atomic<std::uint64_t>& running_;
};

// The thread body. The result is pushed before the count goes down, so a count of 0 means that
// every result is already queued. Nothing escapes the thread.
void runTask(TaskRecord record) noexcept
{
    const RunningCountRelease release(*record.running);
    try {
        record.results->push(record.task(record.argument));
    } catch (const std::exception& e) {
        logging::warn("ConcurrentTasks - std::exception caught on a task: ", e.what());
    } catch (...) {
        logging::warn("ConcurrentTasks - unhandled exception caught on a task");
    }
}

}  // namespace

ConcurrentTasks::ConcurrentTasks()
    : results_(std::make_shared<ConcurrentQueue<std::string>>()),
      running_(std::make_shared<std::atomic<std::uint64_t>>(0))
{
}

void ConcurrentTasks::run(Task task, std::string argument)
{
    std::thread worker = startModuleThread(
        [record = TaskRecord{std::move(argument), task, running_, results_}]() mutable {
            runTask(std::move(record));
        });
    worker.detach();
    // Counted after the start: a task that ends first leaves the unsigned count wrapped for a
    // moment, and it is right again when run returns.
    running_->fetch_add(1);
}

std::string ConcurrentTasks::getResult(std::int64_t seconds)
{
    if (isDone()) throw ConcurrentTasksEmpty();
    try {
        return results_->pop(seconds);
    } catch (const QueueTimeoutException&) {
        throw ConcurrentTasksTimeOut();
    }
}

std::optional<std::string> ConcurrentTasks::tryGetResult(std::int64_t seconds)
{
    try {
        return getResult(seconds);
    } catch (...) {
        return std::nullopt;
    }
}

bool ConcurrentTasks::isDone() const
{
    // The count first: only once it is 0 is every result already in the queue.
    if (running_->load() != 0) return false;
    return results_->empty();
}

}  // namespace nc
