// Process, thread, clock and message functions of the stand-in for the Windows kernel library.
// Clocks read the simulated machine, whose tests may freeze and advance them (platform/sim).
#pragma once

#include <cstdarg>

#include "platform/environment_strings.h"
#include "platform/jobs.h"
#include "platform/ntdll.h"
#include "platform/processes.h"
#include "platform/windows_types.h"

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// The longest NetBIOS computer name, in characters without the terminator.
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// Why a library's entry point is called.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// The entry point of a library, as its host calls it after loading and before unloading.
using DllMainFunction = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// The language of FormatMessage that follows the user's settings.
constexpr DWORD LANG_USER_DEFAULT = 0x0400;

// ---- Version checks -----------------------------------------------------------------------------

// The record VerifyVersionInfoW compares the running system with; its layout is the NT layer's.
using OSVERSIONINFOEXW = RTL_OSVERSIONINFOEXW;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

// What VerifyVersionInfoW compares (type mask bits).
constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr DWORD VER_SUITENAME = 0x0000040;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

// How (VerSetConditionMask).
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr BYTE VER_AND = 6;
constexpr BYTE VER_OR = 7;

constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

extern "C" {

DWORD GetLastError();
void SetLastError(DWORD error);

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// The pseudo handle of the calling process; it needs no closing.
HANDLE GetCurrentProcess();
// Closes a handle the stand-in handed out (tokens, also those of LogonUserW and
// SaferComputeTokenFromLevel; processes and their threads; jobs); any other handle fails with
// ERROR_INVALID_HANDLE. Closing a process handle neither ends nor waits for the process.
BOOL CloseHandle(HANDLE object);

void GetSystemTimeAsFileTime(FILETIME* systemTime);
void GetSystemTimePreciseAsFileTime(FILETIME* systemTime);
void GetSystemTime(SYSTEMTIME* systemTime);
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// Local memory blocks are recorded until LocalFree (platform/sim/memory.h). LocalFree returns
// null; a pointer that is not a live block is not freed: the call returns it and sets
// ERROR_INVALID_HANDLE.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

// Releases a block the stand-in handed out as global memory (the texts of the "winhttp" proxy
// functions) and returns null; null is accepted. Any other pointer fails: the call returns it and
// sets ERROR_INVALID_HANDLE.
HGLOBAL GlobalFree(HGLOBAL memory);

// The simulated machine's NetBIOS computer name (platform/sim/domain.h). `*size` is the buffer's
// size in characters, terminator included; on success it gets the name's length without the
// terminator. A buffer that is missing or too small fails with ERROR_BUFFER_OVERFLOW and `*size`
// gets the size needed, terminator included.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
// The same name in the ANSI code page (UTF-8 on this system), sizes in bytes.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// UTF-8 <-> UTF-16 for CP_UTF8 (CP_ACP is UTF-8 on this system too). With flags 0 an invalid
// sequence or an unpaired surrogate becomes U+FFFD; with MB_ERR_INVALID_CHARS /
// WC_ERR_INVALID_CHARS the call fails with ERROR_NO_UNICODE_TRANSLATION instead. A count of -1
// converts up to and including the terminating NUL; a count of 0 fails.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteCount,
                        WCHAR* wide, int wideCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount,
                        char* multiByte, int multiByteCount, const char* defaultChar,
                        BOOL* usedDefaultChar);

// Supports FORMAT_MESSAGE_FROM_SYSTEM (with or without FORMAT_MESSAGE_ALLOCATE_BUFFER) for the
// system texts the stand-in knows; each text ends in CR LF as Windows returns it.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list* arguments);

// The same in UTF-16, sizes in characters. FORMAT_MESSAGE_FROM_HMODULE needs a module handle of
// LoadLibraryW (else ERROR_INVALID_HANDLE); the stand-in's libraries carry no message tables of
// their own, so with FORMAT_MESSAGE_FROM_SYSTEM the system texts answer, and without it the call
// fails with ERROR_MR_MID_NOT_FOUND.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, va_list* arguments);

// Sends a text to the debugger; the simulated machine keeps every text for tests
// (platform/sim/diagnostics.h).
void OutputDebugStringW(LPCWSTR text);

// Loads one of the machine's system libraries by its Windows file name ("NTDLL.DLL", "ntdll",
// without a folder; letter case does not matter). A library the machine lacks
// (platform/sim/machine.h), or any other name, fails with ERROR_MOD_NOT_FOUND. Each successful
// call returns a handle that FreeLibrary releases once.
HMODULE LoadLibraryW(LPCWSTR fileName);
BOOL FreeLibrary(HMODULE module);

// Notes that the library wants no thread attach and detach calls; FALSE with
// ERROR_INVALID_HANDLE for a null module.
BOOL DisableThreadLibraryCalls(HMODULE module);

// Compares the machine's version record (platform/sim/system_info.h) with `versionInformation`
// for the fields in `typeMask`, each by its condition in `conditionMask`. The major and minor
// versions and the service-pack major and minor numbers, as far as they are asked for, compare
// as one version number under the condition of the first of them, as Windows does. TRUE when
// every comparison holds; otherwise FALSE with ERROR_OLD_WIN_VERSION. An empty type mask, a
// missing record or a type without a condition fails with ERROR_BAD_ARGUMENTS.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW versionInformation, DWORD typeMask,
                        ULONGLONG conditionMask);
// Adds the condition for each type bit in `typeMask` to `conditionMask`: three bits per type.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
}
