// Scalar types, handles, GUIDs and result codes of the Windows x64 platform, as the module sees
// them on this stand-in. Widths follow Windows x64: DWORD and ULONG are 32-bit, WCHAR is a UTF-16
// code unit (char16_t, never Linux's 32-bit wchar_t).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using BOOLEAN = std::uint8_t;
using CHAR = char;
using UCHAR = std::uint8_t;
using WCHAR = char16_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG64 = std::int64_t;
using ULONG64 = std::uint64_t;
using DWORD64 = std::uint64_t;
using INT_PTR = std::int64_t;
using UINT_PTR = std::uint64_t;
using LONG_PTR = std::int64_t;
using ULONG_PTR = std::uint64_t;
using DWORD_PTR = std::uint64_t;
using SIZE_T = std::size_t;

using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using HLOCAL = void*;
using HGLOBAL = void*;
using HMODULE = void*;
using HINSTANCE = void*;
// A window. The stand-in has no windows; the type exists for the interfaces that pass one.
struct HWND__;
using HWND = HWND__*;
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PHANDLE = HANDLE*;
using PULONG = ULONG*;
using LPBYTE = BYTE*;

// The aliases go through the fixed-width integers because a plain long is 64 bits on Linux x64;
// these checks stop the build if an edit changes a width that the structures below depend on.
static_assert(sizeof(DWORD) == 4 && sizeof(ULONG) == 4 && sizeof(LONG) == 4);
static_assert(sizeof(WCHAR) == 2 && sizeof(ULONG_PTR) == 8 && sizeof(HANDLE) == 8);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Access rights every kind of object knows.
using ACCESS_MASK = DWORD;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;

// All bits set, so it differs from null, and a test against null alone doesn't catch it. It is a
// macro because a reinterpret_cast can't initialise a constexpr variable.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// The members add up to 4 + 2 + 2 + 8 = 16 bytes without padding. The first three are integers in
// the machine's byte order, so on x64 their bytes in memory run opposite to the digits of the
// written form.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) noexcept
{
    // The integer fields are compared first, so most unequal pairs are settled without the loop
    // over Data4.
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    // Two 32-bit halves give the structure an alignment of 4, not 8. Build the 64-bit value as
    // (high << 32) | low, widening high first, rather than casting a FILETIME pointer to a 64-bit
    // one.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// Both members share the same eight bytes, with LowPart first to suit little-endian x64. The sign
// sits in HighPart: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// ---- HRESULT and NTSTATUS helpers ---------------------------------------------------------------

constexpr HRESULT FACILITY_WIN32 = 7;

// Only the sign bit decides, so S_FALSE (1) counts as success; comparing with S_OK is a stricter
// test.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#define HRESULT_CODE(hr) (static_cast<HRESULT>(hr) & 0xFFFF)
// The shift is on a signed value and drags the sign down, and the mask removes it again:
// 0x80070005 becomes 0xFFFF8007, then 7.
#define HRESULT_FACILITY(hr) ((static_cast<HRESULT>(hr) >> 16) & 0x1FFF)
// The parts are combined without masking, so a code above 0xFFFF would spill into the facility.
// MAKE_HRESULT(1, 7, 5) gives 0x80070005.
#define MAKE_HRESULT(sev, fac, code)                                                               \
    static_cast<HRESULT>((static_cast<std::uint32_t>(sev) << 31) |                                 \
                         (static_cast<std::uint32_t>(fac) << 16) | static_cast<std::uint32_t>(code))

constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t error) noexcept
{
    // Zero stays S_OK, and a value whose top bit is set is taken as an HRESULT already, so
    // converting twice changes nothing. ERROR_INVALID_PARAMETER (87, 0x57) becomes 0x80070057,
    // which is E_INVALIDARG.
    return static_cast<HRESULT>(error) <= 0
               ? static_cast<HRESULT>(error)
               : static_cast<HRESULT>((error & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

// An NTSTATUS as an HRESULT: the status with the facility bit for NT statuses set.
constexpr HRESULT HRESULT_FROM_NT(std::uint32_t status) noexcept
{
    // 0xC0000005 becomes 0xD0000005 and keeps its failure bit. STATUS_SUCCESS becomes 0x10000000,
    // which passes SUCCEEDED but isn't equal to S_OK.
    return static_cast<HRESULT>(status | 0x10000000u);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// This and the next three are the wrapped forms of Win32 errors 5, 6, 14 and 87, so they equal
// what HRESULT_FROM_WIN32 returns for those codes.
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

constexpr NTSTATUS STATUS_SUCCESS = 0;

// ---- Win32 error codes ----------------------------------------------------------------------------

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
// E_OUTOFMEMORY wraps this code, not ERROR_NOT_ENOUGH_MEMORY: 8 converts to 0x80070008, which a
// comparison with E_OUTOFMEMORY misses.
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_UNHANDLED_EXCEPTION = 574;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
constexpr DWORD ERROR_TIMEOUT = 1460;
