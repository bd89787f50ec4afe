// Stand-in for "winhttp", built into the simulated machine's system folder as libwinhttp.so. It
// reports the machine's proxy settings (platform/sim/proxy_settings.h); its references to the
// machine resolve when it is loaded, against the libqvplatform.so that the process has loaded
// already.
#include "platform/winhttp.h"
#include "platform/sim/proxy_settings_state.h"

extern "C" BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxyInfo)
{
    return qvsim::detail::getWinHttpDefaultProxy(proxyInfo);
}

extern "C" BOOL WinHttpGetIEProxyConfigForCurrentUser(
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig)
{
    return qvsim::detail::getIEProxyConfig(proxyConfig);
}
