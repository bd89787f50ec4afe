// Processes, tokens and jobs of the stand-in, with real processes: the fake browser host started
// through CreateProcessAsUserW, its argv, environment, account and descriptors as it recorded
// them, waits and exit codes, jobs that kill (or do not kill) what they hold, restricted tokens
// and their integrity labels, the splitting of command lines and the expansion of variables.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/shell32.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/text.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/program_run.h"
#include "tests/support/sid_text.h"
#include "tests/support/tree_scan.h"

namespace {

using qvplatform::toUtf8;
using qvplatform::toWide;
using namespace std::chrono_literals;

// The processes of this test program that have ended without being reaped.
std::vector<pid_t> zombieChildren()
{
    std::vector<pid_t> zombies;
    // A process that ends while /proc is listed is passed over; a /proc that cannot be listed
    // fails the test rather than reporting no zombie.
    qvtest::TreeScan scan("/proc");
    scan.walk([&](const qvtest::ScannedEntry& entry) {
        // An entry without a readable stat file, which includes those of /proc that are no
        // process, gives an empty text and is skipped.
        const std::string text = qvtest::readIfStillThere("/proc/" + entry.name + "/stat").value_or("");
        if (text.empty()) return false;
        // The program name stands in parentheses and may itself contain one, so the fields are
        // read from after the last. In "12 (a) b) Z 7" the rest is " Z 7", giving state Z and
        // parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return false;
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            state == 'Z' && parent == ::getpid())
            zombies.push_back(static_cast<pid_t>(std::atol(entry.name.c_str())));
        return false;
    });
    return zombies;
}

// Signal 0 sends nothing and only tests that the pid exists, which is also true of a zombie. That
// is why waitUntilGone, given no time to wait, has to agree as well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && !qvtest::waitUntilGone(pid, 0ms); }

// Gives each test a fake host in a temporary folder and a token of the test program. Tests start
// processes with start(), read what the fake saw with report(), and close the handles themselves.
// Whatever still runs at the end is killed and reaped by TearDown.
class Processes : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // Counted before the token is opened, so a test that has closed all its own handles finds
        // this number plus one.
        handlesBefore_ = qvsim::openKernelHandles();
        host_ = qvtest::installFakeBrowserHost(folder_.path() + "/host");
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_));
    }
    void TearDown() override
    {
        // The token is null when opening it failed or when a test that reset the machine cleared
        // it.
        if (token_ != nullptr) CloseHandle(token_);
        qvsim::killStartedProcesses();
        // The records still list processes that have ended, so each pid can be checked for
        // reaping. This has to come before the reset, as a fresh test expects an empty list.
        for (const auto& started : qvsim::startedProcesses())
            EXPECT_TRUE(qvsim::waitUntilReaped(started.pid)) << started.pid;
        qvsim::reset();
    }

    // Starts `arguments` after the quoted path of the fake host with `token` (the process's own
    // unless given); the handles are the test's to close.
    PROCESS_INFORMATION start(const std::u16string& arguments, HANDLE token = nullptr)
    {
        // The path is quoted so that it stays one argument; `arguments` must therefore bring its
        // own leading space.
        std::u16string line = u"\"" + toWide(host_) + u"\"" + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        EXPECT_TRUE(CreateProcessAsUserW(token != nullptr ? token : token_, nullptr, line.data(),
                                         nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                                         nullptr, &startup, &started))
            << GetLastError();
        return started;
    }

    // Gives up both handles but leaves the process running; tests that need it gone kill it or
    // close its job.
    static void close(const PROCESS_INFORMATION& started)
    {
        EXPECT_TRUE(CloseHandle(started.hThread));
        EXPECT_TRUE(CloseHandle(started.hProcess));
    }

    // A job, with kill-on-close when asked.
    static HANDLE makeJob(bool killOnClose)
    {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        EXPECT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // Without the kill the limits are still set, only with no flag. That differs from a job
        // whose limits were never set, and one test below compares the two.
        limits.BasicLimitInformation.LimitFlags =
            killOnClose ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
        EXPECT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                            sizeof limits));
        return job;
    }

    qvtest::FakeBrowserReport report()
    {
        const auto got = qvtest::waitForFakeBrowserReport(host_);
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the test goes on with an empty report.
        if (!got) ADD_FAILURE() << "the fake host wrote no report";
        return got.value_or(qvtest::FakeBrowserReport{});
    }

    qvtest::ReachableTempDir folder_;
    std::string host_;
    HANDLE token_ = nullptr;
    std::size_t handlesBefore_ = 0;
};

// The numbers follow from 8-byte pointers and their alignment. In STARTUPINFOW the 4 bytes of cb
// are padded to 8, so lpDesktop, the second pointer, lies at 16; seven DWORDs after the third
// pointer put dwFlags at 32 + 28 = 60. PROCESS_INFORMATION is 8 + 8 + 4 + 4 = 24.
TEST(ProcessLayouts, MatchWindowsX64)
{
    EXPECT_EQ(sizeof(STARTUPINFOW), 104u);
    EXPECT_EQ(offsetof(STARTUPINFOW, cb), 0u);
    EXPECT_EQ(offsetof(STARTUPINFOW, lpDesktop), 16u);
    EXPECT_EQ(offsetof(STARTUPINFOW, dwFlags), 60u);
    EXPECT_EQ(offsetof(STARTUPINFOW, hStdInput), 80u);
    EXPECT_EQ(sizeof(PROCESS_INFORMATION), 24u);
    EXPECT_EQ(offsetof(PROCESS_INFORMATION, hProcess), 0u);
    EXPECT_EQ(offsetof(PROCESS_INFORMATION, hThread), 8u);
    EXPECT_EQ(offsetof(PROCESS_INFORMATION, dwProcessId), 16u);
    EXPECT_EQ(offsetof(PROCESS_INFORMATION, dwThreadId), 20u);
    // The basic limits take 64 bytes, the I/O counters 48 and four sizes 32, together 144.
    // LimitFlags follows two 8-byte time limits.
    EXPECT_EQ(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION), 144u);
    EXPECT_EQ(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation.LimitFlags),
              16u);
    // A pointer of 8 bytes and attributes of 4, padded to 16. The SID the pointer leads to is not
    // part of this size, which matters for the length given to SetTokenInformation.
    EXPECT_EQ(sizeof(TOKEN_MANDATORY_LABEL), 16u);
}

// A command line and the arguments it must split into, the program name included.
struct SplitCase {
    std::u16string line;
    std::vector<std::u16string> arguments;
};

TEST(CommandLineToArgvW, SplitsByTheWindowsRules)
{
    const std::vector<SplitCase> cases = {
        {u"\"/r/Program Files/qvcef\" --url=\"https://h/p\"",
         {u"/r/Program Files/qvcef", u"--url=https://h/p"}},
        {u"p a\\b", {u"p", u"a\\b"}},
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        {u"p \"a b\"c", {u"p", u"a bc"}},
        {u"p \"\"", {u"p", u""}},
        {u"p a\tb", {u"p", u"a", u"b"}},
        {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
        {u"p \"a \"\"b\"\" c\"", {u"p", u"a \"b\" c"}},
        {u"  p   a  ", {u"p", u"a"}},
    };
    for (const auto& c : cases) {
        int count = -1;
        LPWSTR* arguments = CommandLineToArgvW(c.line.c_str(), &count);
        ASSERT_NE(arguments, nullptr) << toUtf8(c.line);
        std::vector<std::u16string> got(arguments, arguments + count);
        EXPECT_EQ(got, c.arguments) << toUtf8(c.line);
        // The array ends with a null pointer that the count leaves out, as argv does.
        EXPECT_EQ(arguments[count], nullptr);
        // The strings live in the same block as the pointers, so this one call releases them all,
        // and no argument may be used afterwards. The vector above holds copies.
        EXPECT_EQ(LocalFree(arguments), nullptr) << "one LocalAlloc block";
    }
}

TEST(CommandLineToArgvW, EmptyLineNamesTheRunningProgram)
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(u"", &count);
    ASSERT_NE(arguments, nullptr);
    ASSERT_EQ(count, 1);
    // readlink adds no terminator, so the buffer starts zeroed and its last byte is kept out of
    // the call.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(toUtf8(arguments[0]), self);
    LocalFree(arguments);
}

TEST_F(Processes, RunsWithTheArgvOfItsCommandLineTheCallersEnvironmentAndNoDescriptor)
{
    ::setenv("QV_PROCESSES_TEST_MARK", "seen by the child", 1);
    // The variable exists only around this call, so the child can have it only if the environment
    // was taken at the start. In the last argument two backslashes before a quote become one, and
    // the quoted space does not split it.
    const auto started = start(u" --url=\"https://h/p\" \"two words\" a\\\\\"b c\"");
    ::unsetenv("QV_PROCESSES_TEST_MARK");
    const auto got = report();

    EXPECT_EQ(got.argv,
              (std::vector<std::string>{host_, "--url=https://h/p", "two words", "a\\b c"}));
    ASSERT_EQ(got.environment.count("QV_PROCESSES_TEST_MARK"), 1u);
    EXPECT_EQ(got.environment.at("QV_PROCESSES_TEST_MARK"), "seen by the child");
    EXPECT_EQ(static_cast<DWORD>(got.pid), started.dwProcessId);
    EXPECT_EQ(started.dwThreadId, started.dwProcessId);
    // Leading its own group lets the process and its children be signalled together, without
    // touching the test program.
    EXPECT_EQ(got.processGroup, got.pid) << "each process leads a group of its own";
    ASSERT_EQ(got.descriptors.size(), 3u) << "only standard input, output and error";
    for (const auto& [fd, target] : got.descriptors) EXPECT_EQ(target, "/dev/null") << fd;

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A timeout of zero only polls, so a running process answers WAIT_TIMEOUT at once.
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 0), WAIT_TIMEOUT);

    const auto records = qvsim::startedProcesses();
    ASSERT_EQ(records.size(), 1u);
    // The record keeps the line as it was passed, with quotes and backslashes, beside the argv
    // split from it.
    EXPECT_EQ(records[0].commandLine,
              "\"" + host_ + "\" --url=\"https://h/p\" \"two words\" a\\\\\"b c\"");
    EXPECT_EQ(records[0].argv, got.argv);
    EXPECT_EQ(records[0].creationFlags, NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(records[0].tokenUserSid, qvsim::processUserSid());
    EXPECT_EQ(records[0].saferLevel, 0u);
    EXPECT_TRUE(records[0].running);
    // While the process runs the record shows STILL_ACTIVE as well, so an exit code is to be read
    // together with `running`.
    EXPECT_EQ(records[0].exitCode, STILL_ACTIVE);
    close(started);
}

TEST_F(Processes, TwoThreadsWaitingSeeTheEndAndTheExitStatus)
{
    // The fake has to live for a while, because the first query must still find it running.
    const auto started = start(u" --fake-exit=7 --fake-lifetime=1");
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    DWORD second = WAIT_FAILED;
    // This thread waits on the thread handle and the main one on the process handle, so both kinds
    // must be signalled by the one end. `second` is read only after the join.
    std::thread other([&] { second = WaitForSingleObject(started.hThread, INFINITE); });
    EXPECT_EQ(WaitForSingleObject(started.hProcess, INFINITE), WAIT_OBJECT_0);
    other.join();
    EXPECT_EQ(second, WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 0), WAIT_OBJECT_0) << "stays signalled";

    const pid_t pid = static_cast<pid_t>(started.dwProcessId);
    // Closing the handles first shows that reaping does not need an open one, and that the record
    // keeps the exit code without them.
    close(started);
    EXPECT_TRUE(qvsim::waitUntilReaped(pid));
    EXPECT_EQ(qvsim::openKernelHandles(), handlesBefore_ + 1) << "only the test's token";
    EXPECT_TRUE(zombieChildren().empty());
    EXPECT_FALSE(qvsim::startedProcesses()[0].running);
    EXPECT_EQ(qvsim::startedProcesses()[0].exitCode, 7u);
}

TEST_F(Processes, TerminateProcessEndsItWithTheGivenCode)
{
    const auto started = start(u"");
    ASSERT_TRUE(TerminateProcess(started.hProcess, 42));
    // The wait is needed because termination need not be complete when TerminateProcess returns,
    // and the exit code would then still read STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 10'000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // The first call was the one that counted: once the process has ended, another cannot give it
    // a new code.
    EXPECT_FALSE(TerminateProcess(started.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "an ended process";
    close(started);
}

TEST_F(Processes, ClosingAKillOnCloseJobKillsTheProcessAndWhatItStarted)
{
    const auto started = start(u" --fake-child");
    HANDLE job = makeJob(true);
    ASSERT_TRUE(AssignProcessToJobObject(job, started.hProcess));
    // The report is awaited before the job closes, since it names the child, whose end is checked
    // below. Only the host itself was assigned to the job.
    const auto got = report();
    ASSERT_NE(got.childPid, 0);
    EXPECT_TRUE(alive(got.childPid));
    // The record names the job by its handle value, so it can be compared while the handle is
    // open.
    EXPECT_EQ(qvsim::startedProcesses()[0].job, reinterpret_cast<std::uintptr_t>(job));
    EXPECT_TRUE(qvsim::startedProcesses()[0].jobKillsOnClose);

    ASSERT_TRUE(CloseHandle(job));
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 10'000), WAIT_OBJECT_0);
    EXPECT_TRUE(qvtest::waitUntilGone(got.childPid));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    // A process ended by a signal reports 128 plus the signal number, as shells do: 128 + 9 = 137.
    EXPECT_EQ(code, 128u + SIGKILL);
    close(started);
    EXPECT_TRUE(qvsim::waitUntilReaped(got.pid));
    EXPECT_TRUE(zombieChildren().empty());
    EXPECT_EQ(qvsim::openKernelHandles(), handlesBefore_ + 1);
}

TEST_F(Processes, AJobWithoutTheLimitLeavesItsProcessesRunning)
{
    // The first round never sets limits on the job, the second sets them with no flag. Closing
    // must spare the processes in both.
    for (const bool setLimits : {false, true}) {
        const auto started = start(u" --fake-child");
        HANDLE job = setLimits ? makeJob(false) : CreateJobObjectW(nullptr, nullptr);
        ASSERT_TRUE(AssignProcessToJobObject(job, started.hProcess));
        const auto got = report();
        ASSERT_TRUE(CloseHandle(job));
        // The process must outlast 200 ms, which gives a mistaken kill time to show. A poll with
        // zero might pass before the signal took effect.
        EXPECT_EQ(WaitForSingleObject(started.hProcess, 200), WAIT_TIMEOUT);
        EXPECT_TRUE(alive(got.pid));
        EXPECT_TRUE(alive(got.childPid));
        close(started);
        // The job has spared them, so they are ended here; the child goes as well although only
        // the host was started by this test.
        qvsim::killStartedProcesses();
        EXPECT_TRUE(qvtest::waitUntilGone(got.childPid));
        EXPECT_TRUE(qvsim::waitUntilReaped(got.pid));
        // Both rounds use the same host and so the same report path. Left in place, the first
        // report would answer the second round's wait with pids that are gone.
        ASSERT_EQ(::unlink(qvtest::fakeBrowserReportPath(host_).c_str()), 0);
    }
}

TEST_F(Processes, AnEndedProcessStillBringsItsGroupIntoTheJob)
{
    // The fake ends at once and leaves its child behind in its group.
    const auto started = start(u" --fake-child --fake-exit=0");
    // The process must have ended before it is assigned, or this would only repeat the case of a
    // running one. Its report stays on disk and can still be read.
    ASSERT_EQ(WaitForSingleObject(started.hProcess, 10'000), WAIT_OBJECT_0);
    const auto got = report();
    ASSERT_TRUE(alive(got.childPid));

    HANDLE job = makeJob(true);
    ASSERT_TRUE(AssignProcessToJobObject(job, started.hProcess));
    // The host is long dead, so the only thing left for the job to kill is the child in its group.
    ASSERT_TRUE(CloseHandle(job));
    EXPECT_TRUE(qvtest::waitUntilGone(got.childPid));
    close(started);
    EXPECT_TRUE(qvsim::waitUntilReaped(got.pid));
    EXPECT_TRUE(zombieChildren().empty());
}

TEST_F(Processes, AProcessJoinsOneJobOnly)
{
    const auto started = start(u"");
    // Neither job kills on close, so the refusal comes from the earlier membership alone and
    // closing them leaves the process to TearDown.
    HANDLE first = makeJob(false);
    HANDLE second = makeJob(false);
    ASSERT_TRUE(AssignProcessToJobObject(first, started.hProcess));
    EXPECT_FALSE(AssignProcessToJobObject(second, started.hProcess));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A process handle is open and valid but is no job, so the kind of the handle is checked and
    // not just its existence.
    EXPECT_FALSE(AssignProcessToJobObject(started.hProcess, started.hProcess));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(first);
    CloseHandle(second);
    close(started);
}

TEST_F(Processes, JobLimitsNeedTheRecordsLength)
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // The record is 144 bytes long. 143 and 145 miss it by one on either side, and the last length
    // is that of the basic record, which is only the first part of it.
    for (const DWORD length : {DWORD{0}, DWORD{143}, DWORD{145},
                               DWORD{sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)}}) {
        EXPECT_FALSE(
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, length));
        EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH) << length;
    }
    EXPECT_FALSE(SetInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                         sizeof limits));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Only unnamed jobs can be made; a name is refused instead of being ignored.
    EXPECT_EQ(CreateJobObjectW(nullptr, u"Named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(job));
    // The handle is dead after the first close, and a second one is an error with a code of its
    // own.
    EXPECT_FALSE(CloseHandle(job));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Processes, AMissingProgramFailsBeforeAnyProcessExists)
{
    // One line names a quoted path in an existing folder, the other a bare program name without a
    // folder. Both must end in the same error.
    for (const std::u16string& line :
         {toWide("\"" + folder_.path() + "/no such program\" --url=\"x\""),
          std::u16string(u"qv-no-such-program-anywhere a b")}) {
        // The call takes a writable line, and the loop variable is const.
        std::u16string writable = line;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        EXPECT_FALSE(CreateProcessAsUserW(token_, nullptr, writable.data(), nullptr, nullptr,
                                          FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                                          &startup, &started));
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << toUtf8(line);
        EXPECT_EQ(started.hProcess, nullptr);
    }
    EXPECT_TRUE(qvsim::startedProcesses().empty());
    // Only the fixture's token is open, so the failed starts left no handles behind.
    EXPECT_EQ(qvsim::openKernelHandles(), handlesBefore_ + 1);
}

TEST_F(Processes, RefusesWhatItDoesNotSupportAndStartsNothing)
{
    std::u16string line = u"\"" + toWide(host_) + u"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The literal's own terminator follows the written zero, so the block ends with two zeros as
    // an environment block must. It is refused for being given at all, not for its form.
    char block[] = "A=1\0";
    HANDLE noToken = nullptr;
    struct Case {
        const char* what;
        HANDLE token;
        LPVOID environment;
        LPCWSTR folder;
        LPSTARTUPINFOW startup;
        DWORD error;
    };
    // Each case departs from an accepted call in one argument only, so the error can be traced to
    // it.
    for (const Case& c : {Case{"an environment block", token_, block, nullptr, &startup,
                               ERROR_INVALID_PARAMETER},
                          Case{"a current folder", token_, nullptr, u"/", &startup,
                               ERROR_INVALID_PARAMETER},
                          Case{"no startup information", token_, nullptr, nullptr, nullptr,
                               ERROR_INVALID_PARAMETER},
                          Case{"no token", noToken, nullptr, nullptr, &startup,
                               ERROR_INVALID_HANDLE}}) {
        PROCESS_INFORMATION started{};
        EXPECT_FALSE(CreateProcessAsUserW(c.token, nullptr, line.data(), nullptr, nullptr, FALSE,
                                          0, c.environment, c.folder, c.startup, &started))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Checked after all four cases: a refusal must come before a process or a handle is created.
    EXPECT_TRUE(qvsim::startedProcesses().empty());
    EXPECT_EQ(qvsim::openKernelHandles(), handlesBefore_ + 1);
}

TEST_F(Processes, AProgramThatCannotBeRunFailsCleanly)
{
    // A file that exists but is not a program: exec fails in the child, the call reports it.
    const std::string text = folder_.path() + "/host/notes.txt";
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before it is run. With the execute permission set next, the failure comes from the
    // contents and not from the access rights.
    std::ofstream(text) << "not a program\n";
    ::chmod(text.c_str(), 0755);
    std::u16string line = u"\"" + toWide(text) + u"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    EXPECT_FALSE(CreateProcessAsUserW(token_, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &started));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_TRUE(qvsim::startedProcesses().empty());
    // The child in which exec failed did exist for a moment, so it must have been reaped as well.
    EXPECT_TRUE(zombieChildren().empty());
}

TEST_F(Processes, EachCallFailsAsInjected)
{
    // Every object the calls need is made before the first injection. Each call would otherwise
    // succeed, so its failure can only be the injected one.
    const auto started = start(u"");
    HANDLE job = makeJob(false);
    HANDLE restricted = nullptr;
    SAFER_LEVEL_HANDLE level = nullptr;
    ASSERT_TRUE(SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN,
                                 &level, nullptr));
    ASSERT_TRUE(SaferComputeTokenFromLevel(level, nullptr, &restricted, 0, nullptr));
    PSID label = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-16-8192", &label));
    TOKEN_MANDATORY_LABEL mandatory{{label, SE_GROUP_INTEGRITY}};
    // The label structure counts 16 bytes and the SID with one sub-authority 12, so 28 are passed.
    const DWORD labelLength = sizeof mandatory + GetLengthSid(label);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    WCHAR buffer[64];
    DWORD code = 0;

    struct Call {
        // The name under which the failure is injected; it must match the one the called function
        // looks up.
        const char* function;
        std::function<bool()> fails;  // true when the call answered with its failure
    };
    // Each lambda calls its function once, which uses up the one failure injected for it. A second
    // call inside would succeed and do its real work.
    const std::vector<Call> calls = {
        {"CreateProcessAsUserW",
         [&] {
             std::u16string line = u"\"" + toWide(host_) + u"\"";
             STARTUPINFOW startup{};
             startup.cb = sizeof startup;
             PROCESS_INFORMATION other{};
             return !CreateProcessAsUserW(token_, nullptr, line.data(), nullptr, nullptr, FALSE,
                                          0, nullptr, nullptr, &startup, &other);
         }},
        {"TerminateProcess", [&] { return !TerminateProcess(started.hProcess, 1); }},
        {"GetExitCodeProcess", [&] { return !GetExitCodeProcess(started.hProcess, &code); }},
        {"WaitForSingleObject",
         [&] { return WaitForSingleObject(started.hProcess, 0) == WAIT_FAILED; }},
        {"CreateJobObjectW", [&] { return CreateJobObjectW(nullptr, nullptr) == nullptr; }},
        {"SetInformationJobObject",
         [&] {
             return !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                             sizeof limits);
         }},
        {"AssignProcessToJobObject",
         [&] { return !AssignProcessToJobObject(job, started.hProcess); }},
        {"SaferCreateLevel",
         [&] {
             SAFER_LEVEL_HANDLE other = nullptr;
             return !SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER,
                                      SAFER_LEVEL_OPEN, &other, nullptr);
         }},
        {"SaferComputeTokenFromLevel",
         [&] {
             HANDLE other = nullptr;
             return !SaferComputeTokenFromLevel(level, nullptr, &other, 0, nullptr);
         }},
        {"SaferCloseLevel", [&] { return !SaferCloseLevel(level); }},
        {"ConvertStringSidToSidW",
         [&] {
             PSID other = nullptr;
             return !ConvertStringSidToSidW(u"S-1-16-8192", &other);
         }},
        {"SetTokenInformation",
         [&] {
             return !SetTokenInformation(restricted, TokenIntegrityLevel, &mandatory,
                                         labelLength);
         }},
        {"ExpandEnvironmentStringsW",
         [&] { return ExpandEnvironmentStringsW(u"%ProgramFiles%", buffer, 64) == 0; }},
        {"CommandLineToArgvW",
         [&] {
             int count = 0;
             return CommandLineToArgvW(u"p a", &count) == nullptr;
         }},
        {"CloseHandle", [&] { return !CloseHandle(job); }},
    };
    for (const auto& call : calls) {
        qvsim::injectFailure(call.function, 0x4711);
        // Clears what the call before left, so the code checked below must have been set by this
        // one.
        SetLastError(0);
        EXPECT_TRUE(call.fails()) << call.function;
        EXPECT_EQ(GetLastError(), 0x4711u) << call.function;
    }
    EXPECT_EQ(qvsim::startedProcesses().size(), 1u) << "the injected start started nothing";

    LocalFree(label);
    EXPECT_TRUE(SaferCloseLevel(level));
    EXPECT_TRUE(CloseHandle(restricted));
    EXPECT_TRUE(CloseHandle(job));
    close(started);
    EXPECT_EQ(qvsim::openKernelHandles(), handlesBefore_ + 1);
}

TEST_F(Processes, ChosenWaitResultsAnswerOnceWhileTheProcessRuns)
{
    const auto started = start(u"");
    // A wait result to be forced and the last error to go with it, which is checked only for
    // WAIT_FAILED.
    struct Chosen {
        DWORD result;
        DWORD lastError;
    };
    for (const Chosen chosen : {Chosen{WAIT_OBJECT_0, 0}, Chosen{WAIT_ABANDONED, 0},
                                Chosen{WAIT_TIMEOUT, 0}, Chosen{WAIT_FAILED, ERROR_INVALID_HANDLE},
                                Chosen{0x1234, 0}}) {
        qvsim::setNextWaitResult(chosen.result, chosen.lastError);
        SetLastError(0);
        // The process still runs, so an infinite wait returns here only because the chosen result
        // is given without waiting.
        EXPECT_EQ(WaitForSingleObject(started.hProcess, INFINITE), chosen.result);
        if (chosen.result == WAIT_FAILED) {
            EXPECT_EQ(GetLastError(), chosen.lastError);
        }
        // The real answer again. It also proves that the forced WAIT_OBJECT_0 did not end the
        // process or mark it as ended.
        EXPECT_EQ(WaitForSingleObject(started.hProcess, 0), WAIT_TIMEOUT) << "only once";
    }
    close(started);
}

TEST_F(Processes, AStartCanWaitForTheEndOfAProgramThatEndsAtOnce)
{
    // Has to be set before the start it applies to. It suits only a program that ends by itself,
    // since the start does not return earlier.
    qvsim::setStartWaitsForEnd(true);
    const auto started = start(u" --fake-exit=3");
    DWORD code = 0;
    // Read without a wait, which would normally be a race against the end of the process.
    ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 3u) << "ended before the call returned";
    close(started);
}

TEST_F(Processes, ResetClosesEveryHandleAndEndsKillOnCloseJobs)
{
    const auto started = start(u" --fake-child");
    HANDLE job = makeJob(true);
    ASSERT_TRUE(AssignProcessToJobObject(job, started.hProcess));
    SAFER_LEVEL_HANDLE level = nullptr;
    ASSERT_TRUE(SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN,
                                 &level, nullptr));
    // Awaited before the reset, because the child's pid comes from the report and the reset kills
    // the fake.
    const auto got = report();
    // Five more than at the start: the fixture's token, the process, its thread, the job and the
    // level.
    EXPECT_EQ(qvsim::openKernelHandles(), handlesBefore_ + 5);

    qvsim::reset();
    // The reset has already closed the token, so TearDown must not close it again.
    token_ = nullptr;
    EXPECT_EQ(qvsim::openKernelHandles(), 0u);
    // The reset closes the job like any other handle, and the kill-on-close limit takes the host
    // and its child along.
    EXPECT_TRUE(qvtest::waitUntilGone(got.pid));
    EXPECT_TRUE(qvtest::waitUntilGone(got.childPid));
    // The old values are now refused, which is why this test does not end with close(started).
    EXPECT_FALSE(CloseHandle(started.hProcess));
    EXPECT_FALSE(SaferCloseLevel(level));
}

// A program that started the fake and ended: reading its output to the end is not held up by the
// fake, which holds none of its descriptors.
TEST_F(Processes, TheStartersOutputEndsWithTheStarter)
{
    // The limit of 20 seconds lies below the fake's 30, so reading held up until the fake's end
    // would be noticed. A steady clock is not disturbed by changes of the system time.
    const auto began = std::chrono::steady_clock::now();
    const auto run = qvtest::runProgram(QV_PROCESS_STARTER, {host_});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "the fake lives 30 s";
    ASSERT_EQ(run.status, 0) << run.err;
    // The starter prints the pid followed by a line feed, at which the conversion stops.
    const pid_t fake = static_cast<pid_t>(std::stol(run.out));
    const auto got = report();
    EXPECT_EQ(got.pid, fake);
    EXPECT_TRUE(alive(fake)) << "the fake outlives its starter";
    ::kill(-fake, SIGKILL);  // an orphan now: the system reaps it
    // The signal above went to the negative pid, that is to the whole group, so the child is
    // expected to be gone too.
    EXPECT_TRUE(qvtest::waitUntilGone(fake));
    EXPECT_TRUE(qvtest::waitUntilGone(got.childPid));
}

// A starter whose kill-on-close job is still open when it ends normally takes the fake and its
// child with it.
TEST_F(Processes, TheNormalEndOfTheStarterClosesItsKillOnCloseJob)
{
    // With "job" the starter waits until the file named last exists before it ends. The child is
    // then already running when the job closes, and the report can be read afterwards.
    const auto run =
        qvtest::runProgram(QV_PROCESS_STARTER, {host_, "job", qvtest::fakeBrowserReportPath(host_)});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto got = report();
    EXPECT_EQ(got.pid, static_cast<pid_t>(std::stol(run.out)));
    // This test kills nothing itself: both must vanish because the starter ended with its job
    // handle open.
    EXPECT_TRUE(qvtest::waitUntilGone(got.pid));
    EXPECT_TRUE(qvtest::waitUntilGone(got.childPid));
}

TEST_F(Processes, ARestrictedLabelledTokenIsRecordedAndDropsRootToTheUnprivilegedAccount)
{
    // The order is fixed: the level gives the restricted token, which then gets its integrity
    // label, and only then is it used for the start.
    SAFER_LEVEL_HANDLE level = nullptr;
    ASSERT_TRUE(SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN,
                                 &level, nullptr));
    HANDLE restricted = nullptr;
    ASSERT_TRUE(SaferComputeTokenFromLevel(level, nullptr, &restricted, 0, nullptr));
    PSID label = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-16-8192", &label));
    TOKEN_MANDATORY_LABEL mandatory{{label, SE_GROUP_INTEGRITY}};
    ASSERT_TRUE(SetTokenInformation(restricted, TokenIntegrityLevel, &mandatory,
                                    sizeof mandatory + GetLengthSid(label)));
    // Released before the start. The label still shows in the record below, so the token does not
    // depend on this block.
    LocalFree(label);

    const auto started = start(u" --url=\"https://idp.test/reset\"", restricted);
    const auto got = report();
    const auto records = qvsim::startedProcesses();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].tokenUserSid, qvsim::processUserSid());
    // The record shows the level besides the user, as restricting a token does not change whose it
    // is.
    EXPECT_EQ(records[0].saferLevel, SAFER_LEVELID_NORMALUSER);
    EXPECT_EQ(records[0].integritySid, "S-1-16-8192");
    // Only root can change accounts. As root the fake must have the user and group of the
    // unprivileged account and no supplementary groups, which would otherwise carry over root's
    // rights. Any other user keeps the own ids.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam(qvsim::DEFAULT_UNPRIVILEGED_ACCOUNT);
        ASSERT_NE(nobody, nullptr);
        EXPECT_EQ(got.uid, nobody->pw_uid);
        EXPECT_EQ(got.gid, nobody->pw_gid);
        EXPECT_TRUE(got.groups.empty());
    } else {
        EXPECT_EQ(got.uid, ::getuid());
        EXPECT_EQ(got.gid, ::getgid());
    }
    EXPECT_TRUE(SaferCloseLevel(level));
    EXPECT_TRUE(CloseHandle(restricted));
    close(started);
}

TEST_F(Processes, AnUnrestrictedTokenKeepsTheHostsAccount)
{
    const auto started = start(u"");
    const auto got = report();
    // This holds for root too: the change of account depends on the restricted token, not on who
    // runs the tests.
    EXPECT_EQ(got.uid, ::getuid());
    EXPECT_EQ(got.gid, ::getgid());
    close(started);
}

TEST_F(Processes, AnUnknownUnprivilegedAccountStartsNothingUnderRoot)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root drops to another account";
    // The name is looked up only at the start, so computing the restricted token below still
    // succeeds.
    qvsim::setUnprivilegedAccount("qv-no-such-account");
    SAFER_LEVEL_HANDLE level = nullptr;
    ASSERT_TRUE(SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN,
                                 &level, nullptr));
    HANDLE restricted = nullptr;
    ASSERT_TRUE(SaferComputeTokenFromLevel(level, nullptr, &restricted, 0, nullptr));
    std::u16string line = u"\"" + toWide(host_) + u"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // An account that cannot be found must stop the start. Running the program under root instead
    // would silently drop the restriction.
    EXPECT_FALSE(CreateProcessAsUserW(restricted, nullptr, line.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &startup, &started));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    EXPECT_TRUE(qvsim::startedProcesses().empty());
    SaferCloseLevel(level);
    CloseHandle(restricted);
}

TEST(TokenLabels, IntegrityLabelsAreCheckedBeforeTheyAreRecorded)
{
    // There is no fixture here, so the test resets by itself. This also makes the absolute handle
    // counts below possible.
    qvsim::reset();
    SAFER_LEVEL_HANDLE level = nullptr;
    ASSERT_TRUE(SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN,
                                 &level, nullptr));
    HANDLE token = nullptr;
    ASSERT_TRUE(SaferComputeTokenFromLevel(level, nullptr, &token, 0, nullptr));
    PSID medium = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-16-8192", &medium));
    PSID system = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-18", &system));
    // 16 bytes of structure and 12 of SID make 28. The first case passes 27, one too few, and the
    // second 8, which is less than the structure alone.
    const DWORD full = sizeof(TOKEN_MANDATORY_LABEL) + GetLengthSid(medium);

    struct Case {
        TOKEN_INFORMATION_CLASS informationClass;
        TOKEN_MANDATORY_LABEL label;
        DWORD length;
        DWORD error;
    };
    // Each case spoils one thing: the length, the information class, the attribute or the SID.
    // S-1-5-18 is as long as the label, so that case fails for not being an integrity SID and not
    // for its length.
    for (const Case c : {Case{TokenIntegrityLevel, {{medium, SE_GROUP_INTEGRITY}}, full - 1,
                              ERROR_BAD_LENGTH},
                         Case{TokenIntegrityLevel, {{medium, SE_GROUP_INTEGRITY}}, 8,
                              ERROR_BAD_LENGTH},
                         Case{TokenUser, {{medium, SE_GROUP_INTEGRITY}}, full,
                              ERROR_INVALID_PARAMETER},
                         Case{TokenIntegrityLevel, {{medium, 0}}, full, ERROR_INVALID_PARAMETER},
                         Case{TokenIntegrityLevel, {{system, SE_GROUP_INTEGRITY}}, full,
                              ERROR_INVALID_PARAMETER}}) {
        // The call takes a pointer to writable data, and the case is const.
        TOKEN_MANDATORY_LABEL label = c.label;
        EXPECT_FALSE(SetTokenInformation(token, c.informationClass, &label, c.length));
        EXPECT_EQ(GetLastError(), c.error);
    }
    TOKEN_MANDATORY_LABEL label{{medium, SE_GROUP_INTEGRITY}};
    EXPECT_FALSE(SetTokenInformation(nullptr, TokenIntegrityLevel, &label, full));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The same label with the full length is accepted, so the refusals above were due to what each
    // case changed.
    EXPECT_TRUE(SetTokenInformation(token, TokenIntegrityLevel, &label, full));

    // A token of another token's user.
    HANDLE own = nullptr;
    // The token is opened while this user is set, and the process user is changed again before the
    // derived token is computed. The derived one can then show this SID only by taking it from
    // `own`, not from the process.
    qvsim::setProcessUserSid("S-1-5-21-1-2-3-1001");
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
    qvsim::setProcessUserSid(qvsim::LOCAL_SYSTEM_SID);
    HANDLE derived = nullptr;
    ASSERT_TRUE(SaferComputeTokenFromLevel(level, own, &derived, 0, nullptr));
    BYTE buffer[128];
    DWORD needed = 0;
    ASSERT_TRUE(GetTokenInformation(derived, TokenUser, buffer, sizeof buffer, &needed));
    EXPECT_EQ(qvtest::sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid),
              "S-1-5-21-1-2-3-1001")
        << "the user of the token it was computed from";
    // The level, the first token, `own` and `derived`. The SIDs are local memory and do not count
    // as handles.
    EXPECT_EQ(qvsim::openKernelHandles(), 4u);

    LocalFree(medium);
    LocalFree(system);
    CloseHandle(derived);
    CloseHandle(own);
    CloseHandle(token);
    EXPECT_TRUE(SaferCloseLevel(level));
    EXPECT_FALSE(SaferCloseLevel(level));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(qvsim::openKernelHandles(), 0u);
}

TEST(StringSids, WideTextsParseLikeNarrowOnes)
{
    qvsim::reset();
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-16-8192", &sid));
    // A SID takes 8 bytes and 4 for each sub-authority; here there is one, 8192.
    EXPECT_EQ(GetLengthSid(sid), 12u);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    EXPECT_EQ(std::u16string(text), u"S-1-16-8192");
    EXPECT_EQ(LocalFree(text), nullptr);
    EXPECT_EQ(LocalFree(sid), nullptr);

    // Among them are a letter in place of a number, a text that stops after the revision and a
    // letter after the last number. The wide and the narrow function must refuse each with the
    // same error.
    for (const char* bad : {"S-1-16-x", "S-1", "s-1-16-8192x", ""}) {
        PSID wide = nullptr;
        PSID narrow = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidW(toWide(bad).c_str(), &wide)) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << bad;
        EXPECT_FALSE(ConvertStringSidToSidA(bad, &narrow)) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << bad;
    }
}

// Uses a temporary folder as the machine's root, so that variables such as ProgramFiles expand to
// paths below it and not to anything of the real system.
class EnvironmentStrings : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
    }
    void TearDown() override { qvsim::reset(); }

    // The expansion and the count the call returned, with a buffer of `size` characters.
    std::pair<std::u16string, DWORD> expand(const std::u16string& text, DWORD size = 512)
    {
        // The filler makes unwritten characters visible. The string's own terminator follows the
        // `size` characters, so reading the result up to a zero stays in bounds even if the call
        // wrote none.
        std::u16string buffer(size, u'#');
        const DWORD count = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), size);
        return {std::u16string(buffer.c_str()), count};
    }

    qvtest::ReachableTempDir root_;
};

TEST_F(EnvironmentStrings, MachineVariablesThenTheProcessEnvironment)
{
    ::setenv("QV_EXPAND_TEST", "from the environment", 1);
    qvsim::setMachineVariable("QvMachineOnly", "from the machine");
    const std::u16string browser = toWide(root_.path() + "/Program Files/Quorvane/cef/qvcef");
    struct Case {
        std::u16string text;
        std::u16string expanded;
    };
    // Names match in either letter case, and an unknown one stays as written with its percent
    // signs. In %NoSuchName%ProgramFiles% the first name is unknown, so only "%NoSuchName" is
    // copied and the second percent sign opens %ProgramFiles%, which is then expanded.
    for (const Case& c :
         {Case{u"%ProgramFiles%/Quorvane/cef/qvcef", browser},
          Case{u"%programfiles%/Quorvane/cef/qvcef", browser},
          Case{u"%PROGRAMDATA%", toWide(root_.path() + "/ProgramData")},
          Case{u"%NoSuchName%/x", u"%NoSuchName%/x"},
          Case{u"%qv_expand_test%!", u"from the environment!"},
          Case{u"[%QVMACHINEONLY%]", u"[from the machine]"},
          Case{u"%NoSuchName%ProgramFiles%", u"%NoSuchName" + browser.substr(0, browser.find(u"/Quorvane"))},
          Case{u"100% sure", u"100% sure"}, Case{u"%%", u"%%"}, Case{u"", u""}}) {
        const auto [expanded, count] = expand(c.text);
        EXPECT_EQ(expanded, c.expanded) << toUtf8(c.text);
        // The count includes the terminating zero, so "100% sure" with its 9 characters gives 10.
        EXPECT_EQ(count, c.expanded.size() + 1) << toUtf8(c.text);
    }
    ::unsetenv("QV_EXPAND_TEST");

    // A machine variable hides the environment's of the same name.
    ::setenv("ProgramFiles", "/elsewhere", 1);
    EXPECT_EQ(expand(u"%ProgramFiles%").first, toWide(root_.path() + "/Program Files"));
    ::unsetenv("ProgramFiles");
}

TEST_F(EnvironmentStrings, ATooSmallBufferGetsTheSizeNeeded)
{
    const std::u16string text = u"%ProgramFiles%/Quorvane/cef/qvcef";
    // With no buffer the call only measures, and the result is the size to allocate, terminator
    // included.
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    const std::u16string browser = toWide(root_.path() + "/Program Files/Quorvane/cef/qvcef");
    EXPECT_EQ(needed, browser.size() + 1);
    // One character short: the call still returns the full size needed, so a caller detects the
    // shortage by a count larger than its buffer. Only the count is checked here.
    const auto [shortText, shortCount] = expand(text, needed - 1);
    EXPECT_EQ(shortCount, needed);
    // Exactly the reported size is enough, so no spare character is needed.
    const auto [fullText, fullCount] = expand(text, needed);
    EXPECT_EQ(fullText, browser);
    EXPECT_EQ(fullCount, needed);
}

}  // namespace
