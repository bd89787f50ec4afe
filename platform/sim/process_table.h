// Internal state of the processes and jobs of the stand-in: one record per started process,
// kept up to date by a reaper thread of its own, and the job objects that hold them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/processes.h"
#include "platform/windows_types.h"

namespace qvsim::detail {

class JobObject;

// A process the stand-in started: the leader of a process group whose id is its pid.
class ProcessRecord {
public:
    // `request` describes the start (the fields up to creationFlags); the record takes the pid.
    ProcessRecord(pid_t pid, StartedProcess request);

    pid_t pid() const { return pid_; }

    // Runs the reaper: a detached thread that records the end of the process and reaps it.
    static void watch(const std::shared_ptr<ProcessRecord>& record);

    // Waits for the end of the process, without limit when `timeout` is empty; false on time-out.
    bool waitForEnd(std::optional<std::chrono::milliseconds> timeout);
    // STILL_ACTIVE while it runs, else its exit code.
    DWORD exitCode();
    // Kills the process alone; false when it has ended already.
    bool terminate(UINT exitCode);
    // Kills the whole group, as long as its id cannot have been reused (see the .cpp).
    void killGroup();
    // Joins a job; false when it belongs to one already.
    bool joinJob(std::uintptr_t jobHandle, const std::shared_ptr<JobObject>& job);
    bool reaped();

    StartedProcess snapshot();

private:
    void reap();

    const pid_t pid_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    StartedProcess state_;
    bool ended_ = false;
    bool reaped_ = false;
    std::optional<UINT> terminatedWith_;
    std::weak_ptr<JobObject> job_;
};

// A job object: the process groups of the processes assigned to it. When its last handle goes
// (the handle table drops its last reference) and its limits say kill-on-close, every group of
// the job is killed.
class JobObject {
public:
    ~JobObject();
    void setLimitFlags(DWORD flags);
    DWORD limitFlags();
    void add(std::shared_ptr<ProcessRecord> process);

private:
    std::mutex mutex_;  // guards everything below
    DWORD limitFlags_ = 0;
    std::vector<std::shared_ptr<ProcessRecord>> members_;
};

// Adds a record to the list of started processes (qvsim::startedProcesses).
void recordStartedProcess(std::shared_ptr<ProcessRecord> record);

}  // namespace qvsim::detail
