// The simulated machine's proxy settings: state, test controls and the records that the
// "winhttp" system library hands out.
#include "platform/sim/proxy_settings.h"

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/proxy_settings_state.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

struct ProxySettingsState {
    std::mutex mutex;  // guards everything below
    WinHttpDefaultProxy winHttp;
    IEProxySettings ie;
};

ProxySettingsState& state()
{
    static ProxySettingsState settings;
    return settings;
}

const ResetHook resetProxySettings([] {
    ProxySettingsState& settings = state();
    std::lock_guard lock(settings.mutex);
    settings.winHttp = {};
    settings.ie = {};
});

void releaseTexts(std::initializer_list<LPWSTR> texts)
{
    for (LPWSTR text : texts) GlobalFree(text);
}

// A UTF-16 copy of `text` in global memory: null for an absent text, and (as a failure) when out
// of memory, which `failed` then records.
LPWSTR globalCopy(const std::optional<std::string>& text, bool& failed)
{
    if (!text) return nullptr;
    const std::u16string wide = qvplatform::toWide(*text);
    auto* copy = static_cast<LPWSTR>(allocateGlobalMemory((wide.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) {
        failed = true;
        return nullptr;
    }
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return copy;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL getWinHttpDefaultProxy(WINHTTP_PROXY_INFO* proxyInfo)
{
    if (auto error = takeFailure("WinHttpGetDefaultProxyConfiguration")) return fail(*error);
    if (proxyInfo == nullptr) return fail(ERROR_INVALID_PARAMETER);

    ProxySettingsState& settings = state();
    std::lock_guard lock(settings.mutex);
    bool failed = false;
    LPWSTR proxy = globalCopy(settings.winHttp.proxy, failed);
    LPWSTR bypass = globalCopy(settings.winHttp.bypass, failed);
    if (failed) {
        releaseTexts({proxy, bypass});
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    proxyInfo->dwAccessType = settings.winHttp.accessType;
    proxyInfo->lpszProxy = proxy;
    proxyInfo->lpszProxyBypass = bypass;
    return TRUE;
}

BOOL getIEProxyConfig(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig)
{
    if (auto error = takeFailure("WinHttpGetIEProxyConfigForCurrentUser")) return fail(*error);
    if (proxyConfig == nullptr) return fail(ERROR_INVALID_PARAMETER);

    ProxySettingsState& settings = state();
    std::lock_guard lock(settings.mutex);
    bool failed = false;
    LPWSTR autoConfigUrl = globalCopy(settings.ie.autoConfigUrl, failed);
    LPWSTR proxy = globalCopy(settings.ie.proxy, failed);
    LPWSTR bypass = globalCopy(settings.ie.bypass, failed);
    if (failed) {
        releaseTexts({autoConfigUrl, proxy, bypass});
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    proxyConfig->fAutoDetect = settings.ie.autoDetect ? TRUE : FALSE;
    proxyConfig->lpszAutoConfigUrl = autoConfigUrl;
    proxyConfig->lpszProxy = proxy;
    proxyConfig->lpszProxyBypass = bypass;
    return TRUE;
}

}  // namespace qvsim::detail

namespace qvsim {

void setWinHttpDefaultProxy(const WinHttpDefaultProxy& settings)
{
    auto& all = detail::state();
    std::lock_guard lock(all.mutex);
    all.winHttp = settings;
}

void setIEProxySettings(const IEProxySettings& settings)
{
    auto& all = detail::state();
    std::lock_guard lock(all.mutex);
    all.ie = settings;
}

}  // namespace qvsim
