/*
 * Answers basic kernel calls from two sources: thread and process ids come from Linux, while
 * clocks, computer name and debug output go through the simulated machine's state. Failures are
 * reported through a per-thread error value that GetLastError reads. LocalAlloc and LocalFree
 * share one block registry, and DisableThreadLibraryCalls fills a module set; the qvsim functions
 * expose both for inspection. Several calls first ask failedByTest, so an injected failure returns
 * before any state changes.
 */
#include "platform/kernel32.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/sim/diagnostics_state.h"
#include "platform/sim/domain_state.h"
#include "platform/sim/identity.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/memory.h"
#include "platform/text.h"

namespace {

// One value per thread, so a failure on one thread cannot overwrite the error another is about to
// read. Most successful calls here leave it as it was.
thread_local DWORD lastError = ERROR_SUCCESS;

// Seconds between 1601-01-01 and 1970-01-01, in 100-ns ticks.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

// Shifts the count to the 1601 epoch and splits it into 32-bit halves. For 0 ticks the sum is
// 0x019DB1DED53E8000, giving high 0x019DB1DE and low 0xD53E8000.
void toFileTime(std::int64_t ticksSince1970, FILETIME* out)
{
    const auto ticks = static_cast<std::uint64_t>(ticksSince1970 + kEpochDifference);
    out->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// The course of GetComputerNameA and GetComputerNameW: `*size` is the buffer's size in
// characters, terminator included.
template <typename Char>
BOOL copyComputerName(const char* function, const std::basic_string<Char>& name, Char* buffer,
                      LPDWORD size)
{
    if (qvsim::detail::failedByTest(function)) return FALSE;
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto needed = static_cast<DWORD>(name.size() + 1);
    // A null buffer serves as a size query. For a five-character name, needed is 6: a size of 5
    // fails and becomes 6, while a size of 6 succeeds and becomes 5.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    // The count includes the terminator, which c_str() guarantees, and is scaled to bytes because
    // Char may be two bytes wide.
    std::memcpy(buffer, name.c_str(), needed * sizeof(Char));
    *size = needed - 1;
    return TRUE;
}

// Blocks of LocalAlloc not yet freed.
qvsim::detail::TrackedBlocks& localBlocks()
{
    // A function-local static is built on first use, so static initializers in other source files
    // can call this at any time.
    static qvsim::detail::TrackedBlocks blocks;
    return blocks;
}

// Modules that asked for no thread calls.
qvsim::detail::AddressSet& threadCallsDisabled()
{
    static qvsim::detail::AddressSet modules;
    return modules;
}

// The lambda goes through the accessor, so the set is constructed even if the hook runs before any
// module was noted.
const qvsim::detail::ResetHook resetThreadCalls([] { threadCallsDisabled().clear(); });

}  // namespace

namespace qvsim {

std::size_t liveLocalMemoryBlocks() { return localBlocks().size(); }

bool threadLibraryCallsDisabled(const void* module)
{
    return threadCallsDisabled().contains(module);
}

}  // namespace qvsim

extern "C" {

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// Shares its value with INVALID_HANDLE_VALUE, so CloseHandle has to recognise it before looking up
// real handles.
HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL CloseHandle(HANDLE object)
{
    if (qvsim::detail::failedByTest("CloseHandle")) return FALSE;
    if (object == GetCurrentProcess()) return TRUE;  // a pseudo handle: nothing to close
    using qvsim::detail::ObjectKind;
    // The caller does not say what the handle refers to, so each kind is tried until one closes. A
    // kind absent from this list ends in ERROR_INVALID_HANDLE.
    for (const ObjectKind kind :
         {ObjectKind::Token, ObjectKind::Process, ObjectKind::Thread, ObjectKind::Job})
        if (qvsim::detail::closeKernelObject(object, kind)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

void GetSystemTimeAsFileTime(FILETIME* systemTime)
{
    toFileTime(qvsim::detail::machine().systemTime.now(), systemTime);
}

void GetSystemTimePreciseAsFileTime(FILETIME* systemTime)
{
    toFileTime(qvsim::detail::machine().systemTime.now(), systemTime);
}

void GetSystemTime(SYSTEMTIME* systemTime)
{
    if (systemTime == nullptr) return;
    const std::int64_t ticks = qvsim::detail::machine().systemTime.now();
    // Ticks are 100 ns long, so ten million make a second; gmtime_r then splits the seconds in
    // UTC, without shared static storage.
    const time_t seconds = static_cast<time_t>(ticks / 10'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, whereas SYSTEMTIME wants the full year and
    // months from 1.
    systemTime->wYear = static_cast<WORD>(utc.tm_year + 1900);
    systemTime->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    systemTime->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    systemTime->wDay = static_cast<WORD>(utc.tm_mday);
    systemTime->wHour = static_cast<WORD>(utc.tm_hour);
    systemTime->wMinute = static_cast<WORD>(utc.tm_min);
    systemTime->wSecond = static_cast<WORD>(utc.tm_sec);
    // Ten thousand ticks make a millisecond: 12,345,678 ticks are 1,234 ms, which leaves 234
    // beside the one whole second.
    systemTime->wMilliseconds = static_cast<WORD>((ticks / 10'000) % 1000);
}

ULONGLONG GetTickCount64()
{
    // Handed on unconverted, so the uptime clock has to count milliseconds.
    return static_cast<ULONGLONG>(qvsim::detail::machine().uptime.now());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = qvsim::detail::machine().steady.now();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Must match the unit of the steady clock that QueryPerformanceCounter returns: at this rate a
    // difference of 2,500,000 counts means 2.5 ms.
    frequency->QuadPart = 1'000'000'000;
    return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size)
{
    return copyComputerName("GetComputerNameW", qvsim::detail::computerName(), buffer, size);
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size)
{
    // Converting first makes the size check count UTF-8 bytes: a name of one "ü" needs 3 with its
    // terminator, against 2 characters in the wide form.
    return copyComputerName("GetComputerNameA", qvplatform::toUtf8(qvsim::detail::computerName()),
                            buffer, size);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    if (qvsim::detail::failedByTest("LocalAlloc")) return nullptr;
    // Zeroing is the one flag acted on; LPTR includes it, LMEM_FIXED does not.
    void* memory = localBlocks().allocate(bytes, (flags & LMEM_ZEROINIT) != 0);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return memory;
}

// The result is inverted compared with most calls: null means success, and getting the pointer
// back means failure.
HLOCAL LocalFree(HLOCAL memory)
{
    if (memory == nullptr) return nullptr;
    if (!localBlocks().release(memory)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    return nullptr;
}

void OutputDebugStringW(LPCWSTR text)
{
    // A null text is still recorded, as an empty string, so the call leaves a trace.
    qvsim::detail::recordDebugOutput(text != nullptr ? qvplatform::toUtf8(text) : std::string());
}

BOOL DisableThreadLibraryCalls(HMODULE module)
{
    if (qvsim::detail::failedByTest("DisableThreadLibraryCalls")) return FALSE;
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Just records the module's address; threadLibraryCallsDisabled reads it back.
    threadCallsDisabled().insert(module);
    return TRUE;
}

}  // extern "C"
