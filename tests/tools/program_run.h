// Runs a program of the build as a child process, without a shell, and collects what it wrote.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct ProgramRun {
    int status = -1;  // the exit status; 128 + the signal when a signal ended it
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `program` with `arguments` in the test process's environment, changed by `environment`:
// a name with a value is set to it, a name without one is removed.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::optional<std::string>>& environment = {});

}  // namespace qvtest
