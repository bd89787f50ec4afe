// Control surface of the simulated machine behind the platform stand-in. Tests (and the LogonUI
// stand-in) set the machine up through these functions; the module never calls them. Every
// function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qvsim {

// Puts the whole machine back into its initial state: real clocks, no injected failures, every
// system library present and complete.
void reset();

// ---- Clocks -------------------------------------------------------------------------------------
// Each clock reads the real Linux clock until a test sets it; a set clock stands still until it
// is advanced or set again.

// System (UTC) time in 100-nanosecond ticks since 1970-01-01.
void setSystemTime(std::int64_t ticksSince1970);
void advanceSystemTime(std::int64_t ticks);
void useRealSystemTime();
std::int64_t systemTime();

// Time since boot in milliseconds (GetTickCount64).
void setUptime(std::uint64_t milliseconds);
void advanceUptime(std::uint64_t milliseconds);
void useRealUptime();

// Monotonic clock in nanoseconds (QueryPerformanceCounter, 1 GHz frequency).
void setSteadyClock(std::int64_t nanoseconds);
void advanceSteadyClock(std::int64_t nanoseconds);
void useRealSteadyClock();

// Advances every clock that stands still by the same amount of time.
void advanceAllClocks(std::int64_t nanoseconds);

// Makes the running monotonic clocks, the steady clock and the uptime, run `rate` times as fast
// as real time, from their current readings on (no jump): with 20, a 3-second wait on the steady
// clock takes 150 ms of real time. The rate counts in thousandths (0.001 to 1000000); anything
// else, or a rate that is not finite, throws std::invalid_argument. A clock held by a test stays
// held; useRealSteadyClock, useRealUptime and reset() bring the real rate back.
void setMonotonicClockRate(double rate);

// ---- Failure injection --------------------------------------------------------------------------
// The stand-in function named `function` (its Windows name) fails with `error` the next `times`
// calls (a negative count: every call until cleared), after letting `skip` calls succeed.
void injectFailure(const std::string& function, std::uint32_t error, int times = 1, int skip = 0);
void clearFailure(const std::string& function);

// Used by the stand-in functions: the error to fail this call with, if one was injected.
std::optional<std::uint32_t> takeFailure(const std::string& function);

// ---- Run-time loaded system libraries -----------------------------------------------------------
// The machine's system folder holds the stand-ins of the libraries the module loads by bare name
// at run time ("ntdll", "netapi32", ...); every one is present and complete until a test changes
// it. A change applies to every later load by name. A library the module already holds stays
// loaded, as on Windows, so set the machine up before the first load. An unknown library or
// function throws std::invalid_argument.

// Makes the library present (and complete) or missing.
void setLibraryPresent(const std::string& library, bool present);

// Makes the library present without the exported function `function`; it replaces an earlier
// missing function of the same library.
void setLibraryFunctionMissing(const std::string& library, const std::string& function);

// Handles of LoadLibraryW not yet released with FreeLibrary.
std::size_t loadedLibraryHandles();

// Whether DisableThreadLibraryCalls was called for the module.
bool threadLibraryCallsDisabled(const void* module);

}  // namespace qvsim

// ---- Files, folders and security ----------------------------------------------------------------
namespace qvsim {

// The folder under which the machine's known folders live (ProgramData is <root>/ProgramData,
// created here). Until set, the root is $QV_MACHINE_ROOT, and without it known folders fail.
void setMachineRoot(const std::string& path);
std::string machineRoot();

// What CreateDirectoryW recorded for a folder it created.
struct DirectoryRecord {
    std::string sddl;           // the access list text it was created with
    std::uint16_t control = 0;  // the descriptor's control bits at creation
    std::string ownerSid;       // the creating process's user, e.g. "S-1-5-18"
};
std::optional<DirectoryRecord> createdDirectory(const std::string& path);

// Makes GetNamedSecurityInfoW report `sid` as the owner of `path`. Without an override the owner
// is the creating process's user for folders made through CreateDirectoryW, else it comes from
// the file's real owner (root is SYSTEM, S-1-5-18).
void setFileOwner(const std::string& path, const std::string& sid);

}  // namespace qvsim
