// The simulated machine's record of events and debugger texts.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/sim/diagnostics.h"
#include "platform/sim/diagnostics_state.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

// Collects events, debugger texts and open event sources in one static record behind one mutex.
// Every access goes through locked(), which runs a callable under the lock and hands back its
// result. The mutex is not recursive, so such a callable must not call another function here that
// locks.
struct Diagnostics {
    std::mutex mutex;  // guards everything below
    std::vector<EventLogEntry> events;
    std::vector<std::string> debugTexts;
    // Each open event source is a record of its own; its address is the handle.
    std::unordered_map<const void*, std::unique_ptr<std::string>> sources;
};

Diagnostics& diagnostics()
{
    static Diagnostics state;
    return state;
}

// Runs `body` on the record under its lock.
template <typename Body>
auto locked(Body&& body)
{
    Diagnostics& state = diagnostics();
    std::lock_guard lock(state.mutex);
    // The plain `auto` return type yields a value, not a reference, so readers get a copy made
    // while the lock is still held.
    return body(state);
}

const ResetHook resetDiagnostics([] {
    locked([](Diagnostics& d) {
        d.events.clear();
        d.debugTexts.clear();
        // Handles opened before a reset are unknown afterwards: eventSource finds nothing and
        // closeEventSource returns false.
        d.sources.clear();
    });
});

}  // namespace

void recordDebugOutput(std::string text)
{
    locked([&](Diagnostics& d) { d.debugTexts.push_back(std::move(text)); });
}

HANDLE openEventSource(std::string source)
{
    auto record = std::make_unique<std::string>(std::move(source));
    // Taken before the move, which leaves the string where it is. Registering one name twice gives
    // two handles.
    auto* handle = static_cast<HANDLE>(record.get());
    locked([&](Diagnostics& d) { d.sources.emplace(handle, std::move(record)); });
    return handle;
}

std::optional<std::string> eventSource(HANDLE handle)
{
    return locked([&](Diagnostics& d) -> std::optional<std::string> {
        // The handle is only compared as an address, so an unknown one is not read through.
        const auto it = d.sources.find(handle);
        if (it == d.sources.end()) return std::nullopt;
        return *it->second;
    });
}

bool closeEventSource(HANDLE handle)
{
    return locked([&](Diagnostics& d) { return d.sources.erase(handle) != 0; });
}

void recordEvent(EventLogEntry entry)
{
    locked([&](Diagnostics& d) { d.events.push_back(std::move(entry)); });
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::Diagnostics;
using detail::locked;

std::vector<EventLogEntry> eventLog()
{
    return locked([](Diagnostics& d) { return d.events; });
}

void clearEventLog()
{
    locked([](Diagnostics& d) { d.events.clear(); });
}

std::size_t openEventSources()
{
    return locked([](Diagnostics& d) { return d.sources.size(); });
}

std::vector<std::string> debugOutput()
{
    return locked([](Diagnostics& d) { return d.debugTexts; });
}

void clearDebugOutput()
{
    locked([](Diagnostics& d) { d.debugTexts.clear(); });
}

}  // namespace qvsim
