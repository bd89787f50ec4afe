// Test controls of the stand-in's processes, tokens and jobs.
#include "platform/sim/processes.h"

namespace qvsim {

std::vector<StartedProcess> startedProcesses() { return {}; }
bool waitUntilReaped(int, std::chrono::milliseconds) { return false; }
void setNextWaitResult(std::uint32_t, std::uint32_t) {}
void setStartWaitsForEnd(bool) {}
void setUnprivilegedAccount(const std::string&) {}
std::string unprivilegedAccount() { return DEFAULT_UNPRIVILEGED_ACCOUNT; }
void setMachineVariable(const std::string&, const std::string&) {}

}  // namespace qvsim
