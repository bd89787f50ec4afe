// The records of the processes the stand-in started, their reapers, and job objects.
//
// Why a job may signal a group: a process group's id is its leader's pid, and Linux does not give
// that number to a new process or group while any process of the group exists, the leader's
// zombie included. The leader is our child, and only its reaper (below) reaps it, under the
// record's lock. So while the record says "not reaped", the group id still names the group the
// leader started, and killGroup signals it under that same lock: it can never hit a group that
// reused the id. To let a job still reach what a process started after the process itself has
// ended, the reaper keeps the ended leader as a zombie while other members of its group live
// (it looks for them in /proc; zombies do not count) and reaps it only once the group is empty; then nobody is left to
// signal, and the record says "reaped" before the id can be given out again. No zombie outlives
// its group.
#include "platform/sim/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/jobs.h"
#include "platform/processes.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

// How often a reaper looks again whether an ended leader's group has emptied.
constexpr auto GROUP_POLL_INTERVAL = std::chrono::milliseconds(50);

// Whether a process other than `leader` is in the group `leader` leads, by the group field of
// each /proc/<pid>/stat.
bool groupHasOtherMembers(pid_t leader)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == leader) continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[512];
        const ssize_t length = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (length <= 0) continue;
        text[length] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
        const char* close = nullptr;
        for (const char* c = text; *c != '\0'; ++c)
            if (*c == ')') close = c;
        if (close == nullptr) continue;
        char state = 0;
        long parent = 0;
        long group = 0;
        // A zombie member is past signalling; its parent, not us, reaps it.
        if (std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) == 3 &&
            group == leader && state != 'Z') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

struct StartedList {
    std::mutex mutex;  // guards records
    std::vector<std::shared_ptr<ProcessRecord>> records;
};

StartedList& startedList()
{
    static StartedList list;
    return list;
}

const ResetHook resetStarted([] {
    auto& list = startedList();
    std::lock_guard lock(list.mutex);
    list.records.clear();
});

}  // namespace

ProcessRecord::ProcessRecord(pid_t pid, StartedProcess request) : pid_(pid), state_(std::move(request))
{
    state_.pid = pid;
    state_.running = true;
    state_.exitCode = STILL_ACTIVE;
}

void ProcessRecord::watch(const std::shared_ptr<ProcessRecord>& record)
{
    std::thread([record] { record->reap(); }).detach();
}

void ProcessRecord::reap()
{
    // The end of the process, without reaping it: its zombie keeps the group id.
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        state_.running = false;
        if (result != 0)
            state_.exitCode = 0;  // reaped by someone else: nothing more is known
        else if (info.si_code == CLD_EXITED)
            state_.exitCode = static_cast<DWORD>(info.si_status);
        else
            state_.exitCode = terminatedWith_ ? *terminatedWith_
                                              : static_cast<DWORD>(128 + info.si_status);
        if (result != 0) reaped_ = true;
    }
    changed_.notify_all();
    if (result != 0) return;

    while (groupHasOtherMembers(pid_)) std::this_thread::sleep_for(GROUP_POLL_INTERVAL);
    {
        std::lock_guard lock(mutex_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    changed_.notify_all();
}

bool ProcessRecord::waitForEnd(std::optional<std::chrono::milliseconds> timeout)
{
    std::unique_lock lock(mutex_);
    if (!timeout) {
        changed_.wait(lock, [this] { return ended_; });
        return true;
    }
    return changed_.wait_for(lock, *timeout, [this] { return ended_; });
}

DWORD ProcessRecord::exitCode()
{
    std::lock_guard lock(mutex_);
    return state_.exitCode;
}

bool ProcessRecord::terminate(UINT exitCode)
{
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (!terminatedWith_) terminatedWith_ = exitCode;
    ::kill(pid_, SIGKILL);  // not reaped: the pid is still this process's
    return true;
}

void ProcessRecord::killGroup()
{
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
}

bool ProcessRecord::joinJob(std::uintptr_t jobHandle, const std::shared_ptr<JobObject>& job)
{
    std::lock_guard lock(mutex_);
    if (state_.job != 0) return false;
    state_.job = jobHandle;
    job_ = job;
    return true;
}

bool ProcessRecord::reaped()
{
    std::lock_guard lock(mutex_);
    return reaped_;
}

StartedProcess ProcessRecord::snapshot()
{
    std::shared_ptr<JobObject> job;
    StartedProcess copy;
    {
        std::lock_guard lock(mutex_);
        copy = state_;
        job = job_.lock();
    }
    copy.jobKillsOnClose =
        job != nullptr && (job->limitFlags() & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
    return copy;
}

JobObject::~JobObject()
{
    if ((limitFlags_ & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) == 0) return;
    for (const auto& member : members_) member->killGroup();
}

void JobObject::setLimitFlags(DWORD flags)
{
    std::lock_guard lock(mutex_);
    limitFlags_ = flags;
}

DWORD JobObject::limitFlags()
{
    std::lock_guard lock(mutex_);
    return limitFlags_;
}

void JobObject::add(std::shared_ptr<ProcessRecord> process)
{
    std::lock_guard lock(mutex_);
    members_.push_back(std::move(process));
}

void recordStartedProcess(std::shared_ptr<ProcessRecord> record)
{
    auto& list = startedList();
    std::lock_guard lock(list.mutex);
    list.records.push_back(std::move(record));
}

}  // namespace qvsim::detail

namespace qvsim {

std::vector<StartedProcess> startedProcesses()
{
    std::vector<std::shared_ptr<detail::ProcessRecord>> records;
    {
        auto& list = detail::startedList();
        std::lock_guard lock(list.mutex);
        records = list.records;
    }
    std::vector<StartedProcess> out;
    for (const auto& record : records) out.push_back(record->snapshot());
    return out;
}

void killStartedProcesses()
{
    std::vector<std::shared_ptr<detail::ProcessRecord>> records;
    {
        auto& list = detail::startedList();
        std::lock_guard lock(list.mutex);
        records = list.records;
    }
    for (const auto& record : records) record->killGroup();
}

bool waitUntilReaped(int pid, std::chrono::milliseconds timeout)
{
    std::shared_ptr<detail::ProcessRecord> found;
    {
        auto& list = detail::startedList();
        std::lock_guard lock(list.mutex);
        for (const auto& record : list.records)
            if (record->pid() == pid) found = record;
    }
    if (found == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!found->reaped()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qvsim
