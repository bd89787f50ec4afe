// Test controls of the stand-in's processes: the answer of the next wait, the start that waits
// for the end, the unprivileged account and the machine's variables. The records of started
// processes are in process_table.cpp.
#include "platform/sim/processes.h"

#include <map>
#include <mutex>

#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/processes_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

struct ProcessControls {
    std::mutex mutex;  // guards everything below
    std::optional<WaitResult> nextWait;
    bool startWaitsForEnd = false;
    std::string unprivilegedAccount = DEFAULT_UNPRIVILEGED_ACCOUNT;
    std::map<std::u16string, std::u16string> variables;  // by upper-case name
};

// The static is built on the first call, so code that runs during static initialization, here or
// in another source file, can already use it.
ProcessControls& controls()
{
    static ProcessControls state;
    return state;
}

// The fields are restored one by one because the struct holds a mutex and so cannot be assigned as
// a whole.
const ResetHook resetControls([] {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    c.nextWait.reset();
    c.startWaitsForEnd = false;
    c.unprivilegedAccount = DEFAULT_UNPRIVILEGED_ACCOUNT;
    c.variables.clear();
});

}  // namespace

std::optional<WaitResult> takeNextWaitResult()
{
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    std::optional<WaitResult> result;
    // The swap empties the stored answer under the same lock that reads it, so two waiting threads
    // cannot both receive it; a second call gets nullopt.
    result.swap(c.nextWait);
    return result;
}

bool startWaitsForEnd()
{
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    return c.startWaitsForEnd;
}

std::optional<std::u16string> machineVariable(std::u16string_view name)
{
    const std::u16string key = upperCase(std::u16string(name));
    {
        // A variable that was set wins over the defaults below, even with an empty value. The lock
        // covers only this lookup and is released before the machine root is asked for.
        auto& c = controls();
        std::lock_guard lock(c.mutex);
        if (const auto it = c.variables.find(key); it != c.variables.end()) return it->second;
    }
    // Without a machine root the two folders have no default. With the root "/tmp/m", the name
    // "ProgramFiles" gives "/tmp/m/Program Files".
    const std::string root = machineRoot();
    if (root.empty()) return std::nullopt;
    if (key == u"PROGRAMFILES") return qvplatform::toWide(root + "/Program Files");
    if (key == u"PROGRAMDATA") return qvplatform::toWide(root + "/ProgramData");
    return std::nullopt;
}

}  // namespace qvsim::detail

namespace qvsim {

void setNextWaitResult(std::uint32_t result, std::uint32_t lastError)
{
    auto& c = detail::controls();
    std::lock_guard lock(c.mutex);
    // A result that no wait has taken yet is replaced, not queued.
    c.nextWait = detail::WaitResult{result, lastError};
}

void setStartWaitsForEnd(bool on)
{
    auto& c = detail::controls();
    std::lock_guard lock(c.mutex);
    c.startWaitsForEnd = on;
}

void setUnprivilegedAccount(const std::string& name)
{
    auto& c = detail::controls();
    std::lock_guard lock(c.mutex);
    c.unprivilegedAccount = name;
}

std::string unprivilegedAccount()
{
    auto& c = detail::controls();
    std::lock_guard lock(c.mutex);
    return c.unprivilegedAccount;
}

void setMachineVariable(const std::string& name, const std::string& value)
{
    auto& c = detail::controls();
    std::lock_guard lock(c.mutex);
    // Storing under the upper-case name lets machineVariable find it with a single lookup, and
    // makes a second call that differs only in letter case replace the value.
    c.variables[detail::upperCase(qvplatform::toWide(name))] = qvplatform::toWide(value);
}

}  // namespace qvsim
