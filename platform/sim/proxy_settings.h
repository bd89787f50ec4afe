// Test controls of the simulated machine's proxy settings: the machine's WinHTTP default proxy
// configuration and the current user's Internet Explorer settings, which the "winhttp" system
// library reports (platform/winhttp.h) in global memory blocks (counted in platform/sim/memory.h).
//
// Initially (and after qvsim::reset()) the default configuration is direct access (no proxy) and
// the user has no settings at all. Texts are UTF-8; an absent text is reported as a null pointer,
// an empty one as an empty text. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qvsim {

// What WinHttpGetDefaultProxyConfiguration reports.
struct WinHttpDefaultProxy {
    std::uint32_t accessType = 1;  // WINHTTP_ACCESS_TYPE_NO_PROXY
    std::optional<std::string> proxy;
    std::optional<std::string> bypass;
};
void setWinHttpDefaultProxy(const WinHttpDefaultProxy& settings);

// What WinHttpGetIEProxyConfigForCurrentUser reports.
struct IEProxySettings {
    bool autoDetect = false;
    std::optional<std::string> autoConfigUrl;
    std::optional<std::string> proxy;
    std::optional<std::string> bypass;
};
void setIEProxySettings(const IEProxySettings& settings);

// Calls of WinHttpGetDefaultProxyConfiguration and WinHttpGetIEProxyConfigForCurrentUser since
// the last reset.
std::size_t winHttpProxyQueries();

}  // namespace qvsim
