// Internal state of the simulated machine's proxy settings, shared by libqvplatform.so and the
// "winhttp" system library, whose references to it resolve at load time against the loaded
// libqvplatform.so.
#pragma once

#include "platform/winhttp.h"

namespace qvsim::detail {

// The answers of the "winhttp" library's WinHttpGetDefaultProxyConfiguration and
// WinHttpGetIEProxyConfigForCurrentUser.
BOOL getWinHttpDefaultProxy(WINHTTP_PROXY_INFO* proxyInfo);
BOOL getIEProxyConfig(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig);

}  // namespace qvsim::detail
