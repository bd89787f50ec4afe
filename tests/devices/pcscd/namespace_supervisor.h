// Runs a scenario program inside the private namespaces of the pcscd tests: a forked supervisor
// enters them (private_namespaces.h), starts the program in a process group of its own with the
// marker of scenario_marker.h set, and, as the reaper of every orphan below it, ends and reaps
// whatever the program leaves (a pcscd of a run that crashed or ran over its time). The calling
// test keeps its own namespaces.
#pragma once

#include <chrono>
#include <string>

#include "tests/devices/pcscd/private_namespaces.h"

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

// Runs `program` (an absolute path) inside the namespaces, giving it `programTime` of real time,
// with a private tmpfs on `socketFolder` (pcscd's by default). Creates the folder when the machine
// has none and leaves it: removing it would detach the tmpfs of another run still going on it, since
// the kernel drops a mount whose mount point is removed in another namespace.
ScenarioRun runInPrivateNamespaces(const std::string& program,
                                   std::chrono::seconds programTime = std::chrono::seconds(100),
                                   const std::string& socketFolder = kSocketFolder);

}  // namespace qvtest::pcscd
