// Process, thread, clock and message functions of the stand-in for the Windows kernel library.
// Clocks read the simulated machine, whose tests may freeze and advance them (platform/sim).
#pragma once

#include <cstdarg>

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
// Closes a handle the stand-in handed out (process tokens); any other handle fails with
// ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object);

// The simulated machine's NetBIOS name. `*size` is the buffer's size in characters, terminator
// included; on success it gets the name's length without the terminator. A buffer that is too
// small fails with ERROR_BUFFER_OVERFLOW and `*size` then is the size needed, terminator included.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

void GetSystemTimeAsFileTime(FILETIME* systemTime);
void GetSystemTimePreciseAsFileTime(FILETIME* systemTime);
void GetSystemTime(SYSTEMTIME* systemTime);
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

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
}
