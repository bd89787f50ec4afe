/*
 * Starts child processes with posix_spawn and gathers their exit status and output in two ways.
 * runProgram sends the output to files, waits for the child and then reads them. RunningProgram
 * keeps pipes to the child, so that a test can exchange lines with it while it runs; what has been
 * read but not taken as a line gathers in pending_ and comes back with the final result. After
 * use, -1 in child_, output_ or input_ marks a process already reaped or a descriptor already
 * closed.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace qvtest {
namespace {

std::vector<std::string> childEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Changed names are left out here and added below only with a value, so a change leaves no
        // second entry. With A=0, B=2, C=3 and the changes A to 1 and B to nothing, the result is
        // C=3, A=1.
        if (!changes.contains(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

// The pointers lead into the strings of texts, which must outlive the result and stay unchanged
// meanwhile. The null at the end is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Starts `program` with `arguments` and the file actions; throws when it cannot.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const posix_spawn_file_actions_t& actions, std::vector<std::string> environmentTexts)
{
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argumentTexts);
    std::vector<char*> envp = pointers(environmentTexts);
    pid_t child = -1;
    // posix_spawn takes the path as it stands, without a search of PATH, and returns its error
    // number instead of setting errno.
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program + ": " +
                                 std::generic_category().message(spawned));
    return child;
}

// A waitpid status as ProgramRun gives it: the exit status, or 128 + the signal that ended it.
int exitStatus(int wait) { return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait); }

// Reaps `child`: its exit status as exitStatus gives it.
int reap(pid_t child)
{
    int wait = 0;
    while (waitpid(child, &wait, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return exitStatus(wait);
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::optional<std::string>>& environment,
                      const std::optional<std::string>& standardInput)
{
    TempDir captures;
    const std::string outPath = captures.file("out");
    const std::string errPath = captures.file("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string inPath;
    if (standardInput) {
        inPath = captures.write("in", *standardInput);
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    }
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), kFlags, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), kFlags, 0600);

    pid_t child = -1;
    try {
        child = spawn(program, arguments, actions, childEnvironment(environment));
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);

    ProgramRun run;
    // The files are complete only once the child has ended, so they are read after the reaping.
    // There is no time limit: a child that never ends holds the caller.
    run.status = reap(child);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

RunningProgram::RunningProgram(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const std::map<std::string, std::optional<std::string>>& environment)
{
    int pipeEnds[2];
    // The flag closes these ends in a started program, while the copies that dup2 makes at 0 and 1
    // stay open. Without it the child would also hold the writing end of its own input and never
    // read its end.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int inputEnds[2];
    if (pipe2(inputEnds, O_CLOEXEC) != 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputEnds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, captures_.file("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    try {
        child_ = spawn(program, arguments, actions, childEnvironment(environment));
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        // The destructor does not run when the constructor throws, so the four ends are closed by
        // hand.
        for (const int end : {pipeEnds[0], pipeEnds[1], inputEnds[0], inputEnds[1]}) close(end);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies. If the parent kept this writing end, reading the output would
    // never reach its end; if it kept the reading end of the input, writing to an ended child
    // would not fail.
    close(pipeEnds[1]);
    close(inputEnds[0]);
    output_ = pipeEnds[0];
    input_ = inputEnds[1];
}

RunningProgram::~RunningProgram()
{
    // After a successful wait child_ is -1, and kill with -1 would signal every process the test
    // may signal.
    if (child_ > 0) {
        kill(child_, SIGKILL);
        reap(child_);
    }
    if (output_ >= 0) close(output_);
    closeInput();
}

void RunningProgram::writeLine(const std::string& line)
{
    // A write to a child that closed its input would raise SIGPIPE and end the test; it should
    // fail as an error instead.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
    const std::string text = line + "\n";
    std::size_t written = 0;
    // write may take only part of the text, so the loop goes on from where it stopped. With the
    // input closed it does not run at all, and since the text has at least its line feed, the call
    // throws.
    while (input_ >= 0 && written < text.size()) {
        const ssize_t count = ::write(input_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    if (written != text.size()) throw std::runtime_error("cannot write to the program's input");
}

void RunningProgram::closeInput()
{
    if (input_ >= 0) close(input_);
    input_ = -1;
}

std::optional<std::string> readLineFrom(int descriptor, std::string& pending,
                                        std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines already read are handed out first, even with a timeout of zero. With a, a line
        // feed and b in pending, the call gives a and leaves b.
        if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{descriptor, POLLIN, 0};
        // The time left shrinks with each round, so input that trickles in without a line feed
        // cannot stretch the timeout. The part read so far stays in pending.
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

std::optional<std::string> RunningProgram::readLine(std::chrono::milliseconds timeout)
{
    return readLineFrom(output_, pending_, timeout);
}

void RunningProgram::signal(int number)
{
    if (child_ > 0) kill(child_, number);
}

ProgramRun RunningProgram::wait()
{
    std::optional<ProgramRun> run;
    while (!run) run = waitFor(std::chrono::hours(1));
    return std::move(*run);
}

std::optional<ProgramRun> RunningProgram::waitFor(std::chrono::milliseconds timeout)
{
    if (child_ <= 0) throw std::runtime_error("the program has already been waited for");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads once from the output when something comes within `bound`; true when bytes came.
    // The output is closed at its end.
    const auto readOutput = [&](std::chrono::milliseconds bound) {
        if (output_ < 0) return false;
        pollfd readable{output_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(bound.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t count = read(output_, buffer, sizeof buffer);
        if (count > 0) {
            pending_.append(buffer, static_cast<std::size_t>(count));
            return true;
        }
        if (count < 0 && errno == EINTR) return false;
        // The descriptor goes at the end of the output, since poll would report a hung-up pipe at
        // once each time and the loop below would spin.
        close(output_);
        output_ = -1;
        return false;
    };
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child_, &status, WNOHANG);
        if (ended == child_) break;
        if (ended < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The child is not reaped and the output read so far stays in pending_, so readLine or a
        // later waitFor can go on from here.
        if (left.count() <= 0) return std::nullopt;
        // Once the output has ended only the child's end is awaited, looked at every few ms.
        const auto bound = std::min(left, std::chrono::milliseconds(20));
        if (output_ < 0)
            std::this_thread::sleep_for(bound);
        else
            readOutput(bound);
    }
    // Set before the steps that may throw, so that the destructor does not signal a process number
    // that has been freed.
    child_ = -1;
    // What the child wrote last; a process it started may hold the pipe open, so nothing more is
    // waited for.
    while (readOutput(std::chrono::milliseconds(0))) {
    }
    ProgramRun run;
    run.status = exitStatus(status);
    run.out = std::move(pending_);
    pending_.clear();
    run.err = readFile(captures_.file("err"));
    return run;
}

}  // namespace qvtest
