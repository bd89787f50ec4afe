// CreateProcessAsUserW and the process handles of the stand-in: real Linux processes, each the
// leader of a process group of its own, watched by the records of platform/sim/process_table.h.
#include "platform/processes.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/advapi32.h"
#include "platform/command_line.h"
#include "platform/kernel32.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/process_table.h"
#include "platform/sim/processes_state.h"
#include "platform/text.h"

// Turns a Windows-style start request into a forked and executed Linux process, and answers later
// wait, kill and exit-code calls from one shared record per process. CreateProcessAsUserW gathers
// everything the child needs in a ChildPlan, and startChild forks and learns through a
// close-on-exec pipe whether exec succeeded. Only then is a ProcessRecord made, watched and put
// behind both a process and a thread handle. The work is split at the fork: lookups and allocation
// come before it, and the child afterwards makes raw system calls only. The exported functions
// first ask whether a test wants them to fail.
extern char** environ;

namespace {

using qvsim::detail::fail;
using qvsim::detail::KernelObject;
using qvsim::detail::ObjectKind;
using qvsim::detail::ProcessRecord;

// The program's file: a name with a slash as it is, else the first match on PATH.
std::string resolveProgram(const std::string& name)
{
    // A PATH of "/a::/b" gives "/a/name", "./name" and "/b/name": an empty element means the
    // current folder. When nothing matches, the name comes back unchanged and the caller's stat
    // decides what to report.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // The `<=` lets a trailing colon count as a last empty element. For "/a:" (size 3) the second
    // round has at = end = 3 and tries "./name"; then at becomes 4 and the loop ends.
    while (at <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string candidate =
            (end == at ? std::string(".") : folders.substr(at, end - at)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return name;
}

// Serves failures before the fork as well as the errno the child sends back. A script without an
// interpreter line, for instance, makes execve fail with ENOEXEC, which becomes
// ERROR_BAD_EXE_FORMAT.
DWORD errorOfErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INTERNAL_ERROR;
    }
}

// The account a child drops to, computed before the fork.
struct AccountDrop {
    // While this is false the ids below mean nothing and the child keeps the host's account.
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Everything the child needs, prepared before the fork so that the child only makes
// async-signal-safe system calls.
struct ChildPlan {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // These pointers lead into the strings of `arguments` and `environment`, so those vectors must
    // not change once startChild has filled `argv` and `envp`. Both end with a null pointer, as
    // execve requires.
    std::vector<char*> argv;
    std::vector<char*> envp;
    AccountDrop account;
    int errorPipe = -1;  // close-on-exec: the child writes its errno here when it cannot exec
    int descriptorLimit = 0;  // for closing descriptors one by one where close_range is missing
};

// Closes the descriptors from `first` to `last` in the child.
void closeDescriptors(unsigned first, unsigned last, int limit)
{
    // An empty range is normal: with the error pipe at 3, the range below it runs from 3 to 2.
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
    // The test against `limit` also ends the loop when `last` is ~0u, since every unsigned number
    // is at most that.
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd)
        ::syscall(SYS_close, fd);
}

[[noreturn]] void childFails(int errorPipe)
{
    // Read errno before the write, which could overwrite it. The exit code 127 does not reach the
    // caller, because startChild reads the pipe and reaps this child itself.
    const int error = errno;
    (void)::syscall(SYS_write, errorPipe, &error, sizeof error);
    ::_exit(127);
}

// Runs in the child between fork and exec: raw system calls only (no allocation, no locks, no
// sanitizer interceptors), since the host has threads whose locks the fork copied.
[[noreturn]] void runChild(const ChildPlan& plan)
{
    const int errorPipe = plan.errorPipe;
    // A blocked signal mask survives exec, so without this the program would inherit whatever the
    // forking thread had blocked.
    std::uint64_t noSignals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals);
    if (::syscall(SYS_setpgid, 0, 0) != 0) childFails(errorPipe);

    // Standard input, output and error on the null device, and no other descriptor but the
    // error pipe, which closes itself at exec.
    const long null = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
    if (null < 0) childFails(errorPipe);
    // When the host had one of these descriptors closed, openat may have returned that very
    // number, which then needs no dup2.
    for (int fd = 0; fd <= 2; ++fd)
        if (null != fd && ::syscall(SYS_dup2, null, fd) < 0) childFails(errorPipe);
    if (null > 2 && null != errorPipe) ::syscall(SYS_close, null);
    // With the error pipe at 7 this closes 3 to 6, and the next call closes 8 and up. The pipe
    // must stay open until exec, or a failure could no longer be reported.
    closeDescriptors(3, static_cast<unsigned>(errorPipe - 1), plan.descriptorLimit);
    closeDescriptors(static_cast<unsigned>(errorPipe + 1), ~0u, plan.descriptorLimit);

    // The order matters: groups first, then the group id, then the user id, because giving up root
    // takes away the right to change the other two.
    if (plan.account.drop) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, plan.account.gid, plan.account.gid, plan.account.gid) != 0 ||
            ::syscall(SYS_setresuid, plan.account.uid, plan.account.uid, plan.account.uid) != 0)
            childFails(errorPipe);
    }
    // From here on, exec grants no added privileges, so a set-user-ID program runs without its
    // owner's rights.
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFails(errorPipe);
    ::syscall(SYS_execve, plan.program.c_str(), plan.argv.data(), plan.envp.data());
    // Reached only when execve failed, since a successful one does not return.
    childFails(errorPipe);
}

// Starts the planned child; its pid, or the Windows error of the failure.
std::pair<pid_t, DWORD> startChild(ChildPlan& plan)
{
    // Appends to `argv` and `envp`, so a plan can be started only once.
    for (auto& argument : plan.arguments) plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    for (auto& variable : plan.environment) plan.envp.push_back(variable.data());
    plan.envp.push_back(nullptr);

    rlimit limit{};
    // The cap keeps the fallback loop bounded, and the value within an int, when the limit is huge
    // or infinite.
    plan.descriptorLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                               ? static_cast<int>(limit.rlim_cur)
                               : 65536;
    int pipe[2];
    // Setting close-on-exec at creation keeps a process started by another thread at the same
    // moment from carrying the write end through its exec, which would delay the end-of-file
    // awaited below.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {-1, errorOfErrno(errno)};
    // Happens when the host runs with standard descriptors closed: if 1 and 2 are free, the pipe
    // gets them, and the child's dup2 would overwrite its write end.
    if (pipe[1] <= 2) {
        // The standard descriptors are the child's null device: keep the pipe above them.
        const int moved = ::fcntl(pipe[1], F_DUPFD_CLOEXEC, 3);
        ::close(pipe[1]);
        if (moved < 0) {
            ::close(pipe[0]);
            return {-1, errorOfErrno(errno)};
        }
        pipe[1] = moved;
    }
    plan.errorPipe = pipe[1];
    const pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    ::close(pipe[1]);
    if (pid < 0) {
        const int error = errno;
        ::close(pipe[0]);
        return {-1, errorOfErrno(error)};
    }
    // Also from this side, so that the group exists before the call returns.
    ::setpgid(pid, pid);

    int childError = 0;
    ssize_t got;
    // Blocks until the child has either executed the program or failed. The parent's own write end
    // is closed by now; otherwise the read would never see end-of-file.
    do {
        got = ::read(pipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(pipe[0]);
    if (got == 0) return {pid, ERROR_SUCCESS};  // the pipe closed at exec
    // The child is exiting after its failure; waiting for it here leaves no zombie, as no record
    // will ever watch it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, errorOfErrno(got == sizeof childError ? childError : EIO)};
}

// An empty optional means a drop is required but the account cannot be looked up; a result with
// `drop` false means that none is needed. Only root can change accounts, so any other host keeps
// its own. The lookup may allocate and lock, hence its place before the fork.
std::optional<AccountDrop> accountFor(const KernelObject& token)
{
    AccountDrop account;
    if (token.saferLevel == 0 || ::geteuid() != 0) return account;
    const std::string name = qvsim::unprivilegedAccount();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    account.drop = true;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    return account;
}

// Returns shared ownership, so the record outlives a handle that another thread closes during a
// wait.
std::shared_ptr<ProcessRecord> processOf(HANDLE handle)
{
    for (const ObjectKind kind : {ObjectKind::Process, ObjectKind::Thread})
        if (const auto object = qvsim::detail::findKernelObject(handle, kind))
            return object->process;
    return nullptr;
}

}  // namespace

extern "C" {

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation)
{
    if (qvsim::detail::failedByTest("CreateProcessAsUserW")) return FALSE;
    if ((applicationName == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
        processInformation == nullptr || environment != nullptr || currentDirectory != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const auto tokenObject = qvsim::detail::findKernelObject(token, ObjectKind::Token);
    if (!tokenObject) return fail(ERROR_INVALID_HANDLE);

    const std::u16string line = commandLine != nullptr ? commandLine : u"";
    std::vector<std::u16string> arguments = qvplatform::splitCommandLine(line);
    // The application name stands in as argv[0] only when the command line yields no words.
    // Otherwise the two are independent: "/bin/sh" with the line "tool -x" runs /bin/sh with the
    // arguments "tool" and "-x".
    if (arguments.empty() && applicationName != nullptr) arguments.emplace_back(applicationName);
    if (arguments.empty()) return fail(ERROR_FILE_NOT_FOUND);

    ChildPlan plan;
    plan.program = resolveProgram(
        qvplatform::toUtf8(applicationName != nullptr ? std::u16string(applicationName)
                                                      : arguments.front()));
    struct stat file{};
    // Checking the file here reports a missing program without forking.
    if (::stat(plan.program.c_str(), &file) != 0) return fail(errorOfErrno(errno));
    if (!S_ISREG(file.st_mode)) return fail(ERROR_ACCESS_DENIED);
    for (const auto& argument : arguments) plan.arguments.push_back(qvplatform::toUtf8(argument));
    for (char** variable = environ; *variable != nullptr; ++variable)
        plan.environment.emplace_back(*variable);
    const auto account = accountFor(*tokenObject);
    // Fails the call instead of running a restricted token's program as root.
    if (!account) return fail(ERROR_NONE_MAPPED);
    plan.account = *account;

    const auto [pid, error] = startChild(plan);
    if (pid < 0) return fail(error);

    qvsim::StartedProcess request;
    request.commandLine = qvplatform::toUtf8(line);
    request.argv = plan.arguments;
    request.tokenUserSid = tokenObject->userSid;
    request.saferLevel = tokenObject->saferLevel;
    request.integritySid = tokenObject->integritySid;
    request.creationFlags = creationFlags;
    auto record = std::make_shared<ProcessRecord>(pid, std::move(request));
    ProcessRecord::watch(record);
    qvsim::detail::recordStartedProcess(record);

    // Both handles share one record, so waiting on the thread handle waits for the process.
    KernelObject processObject{ObjectKind::Process, 0x1FFFFF};
    processObject.process = record;
    KernelObject threadObject{ObjectKind::Thread, 0x1FFFFF};
    threadObject.process = record;
    processInformation->hProcess = qvsim::detail::openKernelObject(std::move(processObject));
    processInformation->hThread = qvsim::detail::openKernelObject(std::move(threadObject));
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    // On a test's request the call returns only after the process has ended; its handles are valid
    // already.
    if (qvsim::detail::startWaitsForEnd()) record->waitForEnd(std::nullopt);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    if (qvsim::detail::failedByTest("TerminateProcess")) return FALSE;
    const auto object = qvsim::detail::findKernelObject(process, ObjectKind::Process);
    // A thread handle is refused here, although WaitForSingleObject takes one.
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (!object->process->terminate(exitCode)) return fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    if (qvsim::detail::failedByTest("GetExitCodeProcess")) return FALSE;
    if (exitCode == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const auto object = qvsim::detail::findKernelObject(process, ObjectKind::Process);
    // A process's own exit status lies between 0 and 255, so it cannot be mistaken for
    // STILL_ACTIVE (259).
    if (!object) return fail(ERROR_INVALID_HANDLE);
    *exitCode = object->process->exitCode();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (qvsim::detail::failedByTest("WaitForSingleObject")) return WAIT_FAILED;
    const auto process = processOf(handle);
    if (process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Taken after the handle check, so a call with a bad handle does not use up a result that a
    // test has queued.
    if (const auto chosen = qvsim::detail::takeNextWaitResult()) {
        if (chosen->result == WAIT_FAILED) SetLastError(chosen->lastError);
        return chosen->result;
    }
    // Needs its own branch: as a plain number, 0xFFFFFFFF milliseconds would end after about 49.7
    // days.
    if (milliseconds == INFINITE) {
        process->waitForEnd(std::nullopt);
        return WAIT_OBJECT_0;
    }
    return process->waitForEnd(std::chrono::milliseconds(milliseconds)) ? WAIT_OBJECT_0
                                                                        : WAIT_TIMEOUT;
}

}  // extern "C"
