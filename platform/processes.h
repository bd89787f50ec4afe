// Processes of the stand-in for the Windows kernel library: CreateProcessAsUserW starts a real
// Linux process (fork and exec), each the leader of a process group of its own; its handles wait
// for its end and read its exit code. Test controls: platform/sim/processes.h.
#pragma once

#include "platform/windows_types.h"

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// What a new process starts with besides its command line. Only `cb` is read: the stand-in has
// no desktops or windows, and the child's standard handles are always the null device.
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(offsetof(STARTUPINFOW, lpDesktop) == 16);
static_assert(offsetof(STARTUPINFOW, dwFlags) == 60);
static_assert(offsetof(STARTUPINFOW, hStdInput) == 80);

// The handles and ids of a new process and of its first thread (on Linux the thread id is the
// process id).
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;
static_assert(sizeof(PROCESS_INFORMATION) == 24);
static_assert(offsetof(PROCESS_INFORMATION, hThread) == 8);
static_assert(offsetof(PROCESS_INFORMATION, dwProcessId) == 16);
static_assert(offsetof(PROCESS_INFORMATION, dwThreadId) == 20);

constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;

// GetExitCodeProcess's answer while the process runs.
constexpr DWORD STILL_ACTIVE = 259;

// WaitForSingleObject.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

extern "C" {

// Starts the program the command line names (or `applicationName` when given), its arguments
// split as CommandLineToArgvW splits them, with the caller's environment and current folder
// (`environment` and `currentDirectory` must be null). With a token restricted by
// SaferComputeTokenFromLevel and a host running as root, the process runs as the machine's
// unprivileged account (platform/sim/processes.h) with no supplementary groups; otherwise as the
// host's account. It inherits no descriptor: standard input, output and error are the null
// device. A missing program fails with ERROR_FILE_NOT_FOUND before any process exists. The
// caller closes both handles of `processInformation` with CloseHandle.
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);

// Kills the process (SIGKILL to it alone, not its group); its exit code becomes `exitCode`. A
// process that has ended already fails with ERROR_ACCESS_DENIED, as on Windows.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// STILL_ACTIVE while the process runs; then its exit status, or 128 + the signal that ended it
// (the code given to TerminateProcess when that ended it).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Waits for the end of the process of a process or thread handle: WAIT_OBJECT_0 once it ended,
// WAIT_TIMEOUT when `milliseconds` passed first (INFINITE: no limit). Any number of threads may
// wait on one process. Another handle fails with WAIT_FAILED and ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
}
