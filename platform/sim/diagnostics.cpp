// The simulated machine's record of events and debugger texts.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/sim/diagnostics.h"
#include "platform/sim/diagnostics_state.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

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

const ResetHook resetDiagnostics([] {
    Diagnostics& d = diagnostics();
    std::lock_guard lock(d.mutex);
    d.events.clear();
    d.debugTexts.clear();
    d.sources.clear();
});

}  // namespace

void recordDebugOutput(std::string text)
{
    Diagnostics& d = diagnostics();
    std::lock_guard lock(d.mutex);
    d.debugTexts.push_back(std::move(text));
}

HANDLE openEventSource(std::string source)
{
    auto record = std::make_unique<std::string>(std::move(source));
    auto* handle = static_cast<HANDLE>(record.get());
    Diagnostics& d = diagnostics();
    std::lock_guard lock(d.mutex);
    d.sources.emplace(record.get(), std::move(record));
    return handle;
}

std::optional<std::string> eventSource(HANDLE handle)
{
    Diagnostics& d = diagnostics();
    std::lock_guard lock(d.mutex);
    const auto it = d.sources.find(handle);
    if (it == d.sources.end()) return std::nullopt;
    return *it->second;
}

bool closeEventSource(HANDLE handle)
{
    Diagnostics& d = diagnostics();
    std::lock_guard lock(d.mutex);
    return d.sources.erase(handle) != 0;
}

void recordEvent(EventLogEntry entry)
{
    Diagnostics& d = diagnostics();
    std::lock_guard lock(d.mutex);
    d.events.push_back(std::move(entry));
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::diagnostics;

std::vector<EventLogEntry> eventLog()
{
    auto& d = diagnostics();
    std::lock_guard lock(d.mutex);
    return d.events;
}

void clearEventLog()
{
    auto& d = diagnostics();
    std::lock_guard lock(d.mutex);
    d.events.clear();
}

std::size_t openEventSources()
{
    auto& d = diagnostics();
    std::lock_guard lock(d.mutex);
    return d.sources.size();
}

std::vector<std::string> debugOutput()
{
    auto& d = diagnostics();
    std::lock_guard lock(d.mutex);
    return d.debugTexts;
}

void clearDebugOutput()
{
    auto& d = diagnostics();
    std::lock_guard lock(d.mutex);
    d.debugTexts.clear();
}

}  // namespace qvsim
