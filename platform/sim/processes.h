// Test controls of the processes, tokens and jobs of the stand-in (platform/processes.h,
// platform/jobs.h, platform/safer.h): the record of every process CreateProcessAsUserW started,
// the answer of the next WaitForSingleObject, a start that returns only once the new process has
// ended, the unprivileged account a restricted token runs as under root, and the machine's
// variables of ExpandEnvironmentStringsW. Failures of every call are injected by its Windows name
// with qvsim::injectFailure; open handles are counted by qvsim::openKernelHandles.
//
// Every function is thread-safe. qvsim::reset() closes every handle the stand-in handed out
// (a kill-on-close job kills its processes then), forgets the records and restores the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

inline constexpr const char* DEFAULT_UNPRIVILEGED_ACCOUNT = "nobody";

// One process CreateProcessAsUserW started, as it was asked and as it is now. Texts are UTF-8.
struct StartedProcess {
    std::string commandLine;        // as the caller gave it
    std::vector<std::string> argv;  // what the program received
    std::string tokenUserSid;       // the user of the token it was started with
    std::uint32_t saferLevel = 0;   // the token's SAFER level; 0 for an unrestricted token
    std::string integritySid;       // the token's integrity label; empty when none was set
    std::uint32_t creationFlags = 0;
    std::uintptr_t job = 0;       // the handle of the job it was assigned through; 0 for none
    bool jobKillsOnClose = false;  // whether that job, still open, kills on close
    bool running = true;           // false once it has ended
    std::uint32_t exitCode = 0;    // STILL_ACTIVE (259) while it runs
    int pid = 0;                   // its process id, also its process group's id
};

// Every process started since the last reset, in order.
std::vector<StartedProcess> startedProcesses();

// Waits until the process `pid` that the stand-in started is reaped (no zombie left of it),
// at most `timeout`; false when it is not. A process is reaped once it ended and no other member
// of its group is left (see platform/sim/process_table.cpp).
bool waitUntilReaped(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Kills (SIGKILL) the process group of every started process that is not reaped yet, for tests
// that clean up after themselves; the groups of reaped ones are left alone, since their ids may
// have been given out again.
void killStartedProcesses();

// The next WaitForSingleObject returns `result` at once, whatever the process does
// (WAIT_OBJECT_0 while it still runs, WAIT_ABANDONED, WAIT_TIMEOUT, or an undefined value); with
// WAIT_FAILED it sets `lastError`. Only that one call is affected.
void setNextWaitResult(std::uint32_t result, std::uint32_t lastError = 0);

// When on, CreateProcessAsUserW returns only once the new process has ended (a program that ends
// at once is then seen ended by whatever its caller does next). Off until set.
void setStartWaitsForEnd(bool on);

// The account whose ids a process started with a restricted token takes when the host runs as
// root; "nobody" until set.
void setUnprivilegedAccount(const std::string& name);
std::string unprivilegedAccount();

// A machine variable of ExpandEnvironmentStringsW (the name without percent signs; letter case
// does not matter). ProgramFiles and ProgramData follow the machine root unless set here.
void setMachineVariable(const std::string& name, const std::string& value);

}  // namespace qvsim
