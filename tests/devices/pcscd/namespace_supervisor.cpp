#include "tests/devices/pcscd/namespace_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "tests/devices/pcscd/private_namespaces.h"
#include "tests/devices/pcscd/scenario_marker.h"

namespace qvtest::pcscd {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what the supervisor reports until every copy of the pipe's write end is closed (the
// supervisor's once the program is forked, the program's when it starts).
std::string readReport(int fd)
{
    std::string text;
    char buffer[256];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return text;
    }
}

// Waits, in slices of 50 ms and until `end`, for `pid` to end, without reaping it; whether it did.
bool endedBy(pid_t pid, Clock::time_point end)
{
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void report(int fd, const std::string& text)
{
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

// The supervisor, in the forked child of the test: its exit status is the program's.
[[noreturn]] void supervise(const std::string& program, std::chrono::seconds programTime,
                            const std::string& socketFolder, int reportFd)
{
    try {
        enterPrivateNamespaces(socketFolder);
    } catch (const std::exception& e) {
        report(reportFd, e.what());
        ::_exit(3);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t scenarios = ::fork();
    if (scenarios < 0) {
        report(reportFd, "cannot fork the scenarios");
        ::_exit(3);
    }
    if (scenarios == 0) {
        ::setpgid(0, 0);
        ::setenv(kInsideNamespacesVariable, "1", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        report(reportFd, "cannot start " + program);
        ::_exit(127);
    }
    ::close(reportFd);
    const bool ended = endedBy(scenarios, Clock::now() + programTime);
    // The group's id stays the program's while its process is not reaped.
    ::kill(-scenarios, SIGKILL);
    int status = 0;
    ::waitpid(scenarios, &status, 0);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    if (!ended) ::_exit(124);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

ScenarioRun runInPrivateNamespaces(const std::string& program, std::chrono::seconds programTime,
                                   const std::string& socketFolder)
{
    ScenarioRun run;
    // The namespace covers the socket folder with its own tmpfs, so the folder must exist. It is
    // never removed: runs of other test programs may be mounted on it at this moment.
    if (::mkdir(socketFolder.c_str(), 0755) != 0 && errno != EEXIST) {
        // Reported as the supervisor reports namespaces it cannot enter.
        run.setupFailure = "cannot create " + socketFolder + ": " + std::strerror(errno);
        run.ended = true;
        run.status = W_EXITCODE(3, 0);
        return run;
    }
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        run.setupFailure = "cannot make the report pipe";
        return run;
    }
    const pid_t supervisor = ::fork();
    if (supervisor < 0) {
        ::close(reportPipe[0]);
        ::close(reportPipe[1]);
        run.setupFailure = "cannot fork the supervisor";
        return run;
    }
    if (supervisor == 0) {
        ::close(reportPipe[0]);
        supervise(program, programTime, socketFolder, reportPipe[1]);
    }
    ::close(reportPipe[1]);
    run.setupFailure = readReport(reportPipe[0]);
    ::close(reportPipe[0]);

    // The supervisor keeps the program's time; this bound only guards against a supervisor that
    // hangs itself.
    run.ended = endedBy(supervisor, Clock::now() + programTime + std::chrono::seconds(10));
    if (!run.ended) ::kill(supervisor, SIGKILL);
    ::waitpid(supervisor, &run.status, 0);
    return run;
}

}  // namespace qvtest::pcscd
