// The parts of the HTTP service library "winhttp" that the module uses: the machine's default
// proxy configuration and the current user's Internet Explorer proxy settings. The library is
// loaded at run time; the function-pointer types are for its run-time loading wrapper. The texts
// the two functions hand out are released with GlobalFree (platform/kernel32.h).
#pragma once

#include <cstddef>

#include "platform/windows_types.h"

// How the machine's default configuration reaches the network.
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;

struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType;
    LPWSTR lpszProxy;        // null when there is none
    LPWSTR lpszProxyBypass;  // null when there is none
};
static_assert(offsetof(WINHTTP_PROXY_INFO, lpszProxy) == 8);
static_assert(offsetof(WINHTTP_PROXY_INFO, lpszProxyBypass) == 16);
static_assert(sizeof(WINHTTP_PROXY_INFO) == 24);

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    BOOL fAutoDetect;
    LPWSTR lpszAutoConfigUrl;  // null when there is none
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
};
static_assert(offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, lpszAutoConfigUrl) == 8);
static_assert(offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, lpszProxy) == 16);
static_assert(offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, lpszProxyBypass) == 24);
static_assert(sizeof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG) == 32);

extern "C" {

// Exported by the "winhttp" library only; load it at run time.

// Fills the whole record: the access type and, for each text the configuration has, a copy to
// release with GlobalFree (null for a text it has not). A null record fails with
// ERROR_INVALID_PARAMETER. A failing call returns FALSE, sets the last error and writes nothing.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxyInfo);

// The same for the current user's settings: the automatic-detection flag and the configuration
// script URL, proxy and bypass texts.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig);

}

using WinHttpGetDefaultProxyConfigurationFunction = decltype(&WinHttpGetDefaultProxyConfiguration);
using WinHttpGetIEProxyConfigForCurrentUserFunction =
    decltype(&WinHttpGetIEProxyConfigForCurrentUser);
