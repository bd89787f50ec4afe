// Runs a program of the build as a child process, without a shell, and collects what it wrote.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.h"

namespace qvtest {

struct ProgramRun {
    int status = -1;  // the exit status; 128 + the signal when a signal ended it
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `program` with `arguments` in the test process's environment, changed by `environment`:
// a name with a value is set to it, a name without one is removed. With `standardInput` the
// program reads that text from its standard input (a file), else it shares the test's.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::optional<std::string>>& environment = {},
                      const std::optional<std::string>& standardInput = std::nullopt);

// The next line read from `descriptor`, without its line feed; `pending` holds what was read but
// not handed out yet, before and after. Nothing when no whole line came within `timeout` or the
// input ended.
std::optional<std::string> readLineFrom(int descriptor, std::string& pending,
                                        std::chrono::milliseconds timeout);

// A program of the build running as a child process while the test talks to it: its standard
// input and output come through pipes, line by line; its standard error goes to a file. The
// destructor kills (SIGKILL) and reaps a child that is still running.
class RunningProgram {
public:
    // Throws std::runtime_error when the program cannot be started. `environment` changes the
    // test process's environment as for runProgram.
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::optional<std::string>>& environment = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The next line of standard output without its line feed; nothing when none came within
    // `timeout` or the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Writes `line` and a line feed to the child's standard input; throws std::runtime_error when
    // the input is closed or the child stopped reading.
    void writeLine(const std::string& line);
    // Closes the child's standard input: it reads the end of its input.
    void closeInput();
    void signal(int number);
    pid_t pid() const { return child_; }
    // Waits for the child to end, reading its standard output meanwhile (a child that writes
    // more than the pipe holds would never end otherwise): its status, the rest of its standard
    // output, its standard error.
    ProgramRun wait();
    // The same within `timeout`; none when the child still runs then (it is left running).
    std::optional<ProgramRun> waitFor(std::chrono::milliseconds timeout);

private:
    TempDir captures_;
    pid_t child_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string pending_;  // read from the pipe, not yet handed out
};

}  // namespace qvtest
