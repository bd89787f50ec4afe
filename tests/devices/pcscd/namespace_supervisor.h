// Runs a scenario program inside the private namespaces of the pcscd tests: a forked supervisor
// enters them (private_namespaces.h), starts the program in a process group of its own with the
// marker of scenario_marker.h set, and, as the reaper of every orphan below it, ends and reaps
// whatever the program leaves (a pcscd of a run that crashed or ran over its time). The calling
// test keeps its own namespaces.
#pragma once

#include <chrono>
#include <string>

namespace qvtest::pcscd {

struct ScenarioRun {
    // The supervisor ended within the bound (else it was killed).
    bool ended = false;
    // The supervisor's wait status: the program's exit status, 3 when the namespaces could not
    // be entered, 124 when the program ran over `programTime`.
    int status = 0;
    // What the supervisor reported before it started the program: why it could not.
    std::string setupFailure;
};

// Runs `program` (an absolute path) inside the namespaces, giving it `programTime` of real time.
// Creates pcscd's socket folder for the run when the machine has none.
ScenarioRun runInPrivateNamespaces(const std::string& program,
                                   std::chrono::seconds programTime = std::chrono::seconds(100));

}  // namespace qvtest::pcscd
