/*
 * Keeps the simulated machine's shared state in one MachineState: three clocks, the failures to
 * inject by function name, and the callbacks other files register through ResetHook and
 * SteadyClockListener. The control functions change that state, and those that touch the steady
 * clock then call steadyClockChanged to notify the listeners. Callbacks are copied under the mutex
 * and run after its release, so they may call back into these functions.
 */
#include "platform/sim/machine.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

// Goes through whole nanoseconds and drops the remainder: 2.5 s read in units of 100 ns gives
// 25,000,000.
std::int64_t readClock(clockid_t id, std::int64_t unitNs)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return (static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / unitNs;
}

std::int64_t realSystemTime() { return readClock(CLOCK_REALTIME, 100); }
// CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC leaves out.
std::int64_t realUptime() { return readClock(CLOCK_BOOTTIME, 1'000'000); }
std::int64_t realSteady() { return readClock(CLOCK_MONOTONIC, 1); }

}  // namespace

MachineState::MachineState() : systemTime(realSystemTime), uptime(realUptime), steady(realSteady) {}

void MachineState::reset()
{
    systemTime.reset();
    uptime.reset();
    steady.reset();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(mutex);
        failures.clear();
        hooks = resetHooks;
    }
    // The clocks are real again and the failures gone before a hook runs. The mutex is not
    // recursive, so a hook that called injectFailure with it held would deadlock.
    for (const auto& hook : hooks) hook();
    steadyClockChanged();
}

MachineState& machine()
{
    static MachineState state;
    return state;
}

ResetHook::ResetHook(std::function<void()> hook)
{
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    m.resetHooks.push_back(std::move(hook));
}

SteadyClockListener::SteadyClockListener(std::function<void()> listener)
{
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    m.steadyClockListeners.push_back(std::move(listener));
}

void steadyClockChanged()
{
    auto& m = machine();
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(m.mutex);
        listeners = m.steadyClockListeners;
    }
    for (const auto& listener : listeners) listener();
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::machine;

void reset() { machine().reset(); }

void setSystemTime(std::int64_t ticksSince1970) { machine().systemTime.set(ticksSince1970); }
void advanceSystemTime(std::int64_t ticks) { machine().systemTime.advance(ticks); }
void useRealSystemTime() { machine().systemTime.reset(); }
std::int64_t systemTime() { return machine().systemTime.now(); }

void setUptime(std::uint64_t milliseconds)
{
    machine().uptime.set(static_cast<std::int64_t>(milliseconds));
}
void advanceUptime(std::uint64_t milliseconds)
{
    machine().uptime.advance(static_cast<std::int64_t>(milliseconds));
}
void useRealUptime() { machine().uptime.reset(); }

void setSteadyClock(std::int64_t nanoseconds)
{
    machine().steady.set(nanoseconds);
    detail::steadyClockChanged();
}
void advanceSteadyClock(std::int64_t nanoseconds)
{
    machine().steady.advance(nanoseconds);
    detail::steadyClockChanged();
}
void useRealSteadyClock()
{
    machine().steady.reset();
    detail::steadyClockChanged();
}

void advanceAllClocks(std::int64_t nanoseconds)
{
    auto& m = machine();
    // Running clocks are skipped, since they move by themselves. Each division truncates:
    // 1,500,000 ns adds 15,000 ticks to the system time but only 1 ms to the uptime.
    if (m.systemTime.frozen()) m.systemTime.advance(nanoseconds / 100);
    if (m.uptime.frozen()) m.uptime.advance(nanoseconds / 1'000'000);
    if (m.steady.frozen()) {
        m.steady.advance(nanoseconds);
        detail::steadyClockChanged();
    }
}

void setMonotonicClockRate(double rate)
{
    constexpr double kLargest = 1'000'000;
    if (!std::isfinite(rate) || rate < 0.001 || rate > kLargest)
        throw std::invalid_argument("the clock rate must lie between 0.001 and 1000000");
    // A rate of 2.5 becomes 2500; the lower bound of 0.001 becomes 1, so the rate never rounds to
    // 0, and the upper bound of 1,000,000,000 fits 32 bits.
    const auto milliRate = static_cast<std::uint32_t>(std::llround(rate * 1000));
    auto& m = machine();
    m.uptime.setRate(milliRate);
    m.steady.setRate(milliRate);
    detail::steadyClockChanged();
}

void injectFailure(const std::string& function, std::uint32_t error, int times, int skip)
{
    // Zero times leaves an earlier injection for the function in place; any other count replaces
    // it.
    if (times == 0) return;
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    m.failures[function] = detail::Failure{error, times, skip > 0 ? skip : 0};
}

void clearFailure(const std::string& function)
{
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    m.failures.erase(function);
}

std::optional<std::uint32_t> takeFailure(const std::string& function)
{
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    auto it = m.failures.find(function);
    if (it == m.failures.end()) return std::nullopt;
    if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
    }
    const std::uint32_t error = it->second.error;
    // With times 2 and skip 1, the first call passes, the second and third fail, and the entry
    // then goes. A negative count is never lowered, so it lasts until cleared or reset.
    if (it->second.remaining > 0 && --it->second.remaining == 0) m.failures.erase(it);
    return error;
}

}  // namespace qvsim

namespace qvsim::detail {

bool failedByTest(const char* function)
{
    if (const auto error = takeFailure(function)) {
        SetLastError(*error);
        return true;
    }
    return false;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

}  // namespace qvsim::detail
