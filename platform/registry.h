// Registry functions of the stand-in for the Windows advanced-services library. They read the
// simulated machine's HKEY_LOCAL_MACHINE hive, which tests set up through platform/sim/registry.h.
// The hive has a single view, so KEY_WOW64_64KEY is accepted and changes nothing; nothing here
// writes to it.
#pragma once

#include "platform/windows_types.h"

// An open registry key. Handles are opaque values: never dereference one.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

using REGSAM = DWORD;
using LSTATUS = LONG;

// The predefined root key, a handle that is always open (closing it does nothing).
#define HKEY_LOCAL_MACHINE                                                                         \
    (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002u))))

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

extern "C" {

// Every function returns a Win32 error code: ERROR_SUCCESS, ERROR_INVALID_HANDLE for a handle
// that is not open, ERROR_KEY_DELETED for a handle whose key has been deleted since it was
// opened, ERROR_ACCESS_DENIED when the handle lacks the right the call needs, and
// ERROR_INVALID_PARAMETER for arguments Windows refuses.

// Opens `subKey` (backslash-separated names below `key`, compared without regard to letter case;
// null or empty: `key` itself) with `desired` access. Only `options` 0 is supported. A missing
// key gives ERROR_FILE_NOT_FOUND, a key whose access is denied ERROR_ACCESS_DENIED; on failure
// `*result` is null.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);

// Reads the value `valueName` (null or empty: the key's default value); needs KEY_QUERY_VALUE.
// `*type` gets the value's type, `*dataSize` its size in bytes (strings as stored, with their
// terminating NULs). With `data` null only the type and size are returned; when the value does
// not fit `*dataSize` bytes the result is ERROR_MORE_DATA, `*dataSize` is the size needed and
// `data` is left as it was. A missing value gives ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);

// The key's counts and sizes (lengths in characters without the terminator, value size in
// bytes); needs KEY_QUERY_VALUE. Keys have no class: `className` gets an empty text. Every
// output is optional.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                         LPDWORD securityDescriptorSize, FILETIME* lastWriteTime);

// The name of the sub key at `index`, sub keys counted in the order they were created; needs
// KEY_ENUMERATE_SUB_KEYS. `*nameLength` is the buffer's size in characters, terminator included;
// on success it gets the name's length without the terminator. A name that does not fit gives
// ERROR_MORE_DATA (`*nameLength` unchanged), an index past the last sub key
// ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR className, LPDWORD classLength, FILETIME* lastWriteTime);

LSTATUS RegCloseKey(HKEY key);
}
