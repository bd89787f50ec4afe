/*
 * Wraps Win32 calls in small routines that keep no state between calls, so they can be used in any
 * order. Library handles, event sources and system-allocated text are held by unique_ptr with the
 * deleters below, so early returns release them too. The four named version tests all reduce to
 * IsWindowsVersionOrGreater, and interface names come from a constant table searched by id.
 */
#include "machine/windows/utilities.h"

#include <cstdio>
#include <memory>

#include "platform/advapi32.h"
#include "platform/credentialprovider.h"
#include "platform/kernel32.h"
#include "platform/unknwn.h"
#include "runtime/text_conversion.h"

namespace kestrov::util {
namespace {

// A row refers to the interface id by address and copies no GUID. An interface without a row is
// reported as unknown.
struct InterfaceName {
    const IID* iid;
    const char* name;
};

const InterfaceName kInterfaceNames[] = {
    {&IID_IUnknown, "IUnknown"},
    {&IID_ICredentialProvider, "ICredentialProvider"},
    {&IID_ICredentialProviderCredential, "ICredentialProviderCredential"},
    {&IID_ICredentialProviderCredential2, "ICredentialProviderCredential2"},
    {&IID_ICredentialProviderCredentialEvents, "ICredentialProviderCredentialEvents"},
    {&IID_ICredentialProviderCredentialEvents2, "ICredentialProviderCredentialEvents2"},
    {&IID_ICredentialProviderCredentialWithFieldOptions,
     "ICredentialProviderCredentialWithFieldOptions"},
    {&IID_ICredentialProviderEvents, "ICredentialProviderEvents"},
    {&IID_ICredentialProviderFilter, "ICredentialProviderFilter"},
    {&IID_ICredentialProviderSetUserArray, "ICredentialProviderSetUserArray"},
    {&IID_ICredentialProviderUser, "ICredentialProviderUser"},
    {&IID_ICredentialProviderUserArray, "ICredentialProviderUserArray"},
    {&IID_IConnectableCredentialProviderCredential, "IConnectableCredentialProviderCredential"},
    {&IID_IClassFactory, "IClassFactory"},
    {&IID_IClassFactory2, "IClassFactory2"},
};

// unique_ptr calls its deleter only for a non-null pointer, so a library that failed to load needs
// no check here; the same holds for the two deleters below.
struct LibraryFreer {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

struct EventSourceCloser {
    void operator()(HANDLE source) const noexcept { DeregisterEventSource(source); }
};

constexpr const char16_t* kEventSource = u"VelkoraForWindows";

}  // namespace

std::string GuidToString(const GUID& guid)
{
    // The text has 38 characters, namely 32 hex digits, 4 hyphens and 2 braces, plus the
    // terminator.
    char text[39];
    // The fixed widths keep leading zeros: a Data1 of 0x1F is written as 0000001f. Without them
    // the texts would not match registry key names.
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    return text;
}

std::string GetInterfaceName(REFIID riid)
{
    for (const InterfaceName& entry : kInterfaceNames)
        if (IsEqualIID(riid, *entry.iid)) return entry.name;
    return "*** UNKNOWN ***";
}

std::string NtStatusToString(NTSTATUS status)
{
    // The message is looked up by the Win32 error this status maps to, not by the status itself.
    const ULONG error = LsaNtStatusToWinError(status);
    const std::unique_ptr<void, LibraryFreer> ntdll(LoadLibraryW(u"NTDLL.DLL"));
    if (!ntdll) return {};

    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
    // in the pointer, hence the cast of &text. The module's messages are searched before the
    // system's.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM,
        ntdll.get(), error, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // The text is owned before the length is checked, and LocalFree is the release this allocation
    // requires.
    const std::unique_ptr<WCHAR, LocalFreer> message(text);
    if (length == 0 || !message) return {};
    return nc::wideToUtf8(message.get(), static_cast<std::int32_t>(length));
}

bool IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor)
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = major;
    wanted.dwMinorVersion = minor;
    wanted.wServicePackMajor = servicePackMajor;
    // Each call adds one comparison to the mask. The major version decides first, and the minor
    // one counts only when the majors are equal: 10.0 passes a test for 6.2 although 0 is less
    // than 2.
    ULONGLONG conditions = 0;
    conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              conditions) != FALSE;
}

bool IsWindows8OrGreater() { return IsWindowsVersionOrGreater(6, 2, 0); }
// As a plain negation, this also answers true when the version check itself fails.
bool IsLowerThanWindows8() { return !IsWindows8OrGreater(); }
bool IsWindows10OrGreater() { return IsWindowsVersionOrGreater(10, 0, 0); }
bool IsLowerThanWindows10() { return !IsWindows10OrGreater(); }

void WriteEventLog(const std::string& text)
{
    // Deregistered when the writer leaves, also by an exception.
    const std::unique_ptr<void, EventSourceCloser> source(
        RegisterEventSourceW(nullptr, kEventSource));
    if (!source) return;
    // The array below holds only a pointer into this string, which must therefore outlive the
    // ReportEventW call.
    const std::u16string wide = nc::utf8ToWide(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(source.get(), EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, strings, nullptr);
}

}  // namespace kestrov::util
