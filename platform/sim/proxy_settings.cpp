// The simulated machine's proxy settings: state, test controls and the records that the
// "winhttp" system library hands out.
#include "platform/sim/proxy_settings.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/memory_state.h"
#include "platform/sim/proxy_settings_state.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

struct ProxySettingsState {
    std::mutex mutex;  // guards everything below
    WinHttpDefaultProxy winHttp;
    IEProxySettings ie;
    std::size_t queries = 0;  // calls of the two reporting functions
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
    settings.queries = 0;
});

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

// The steps both functions share: an injected failure, a missing record, and under the
// settings' lock copies of the N texts that `select` picks, all or none; `fill` then writes the
// copies and the rest of the settings into the record.
template <std::size_t N, typename Select, typename Fill>
BOOL report(const char* function, const void* record, Select select, Fill fill)
{
    ProxySettingsState& settings = state();
    {
        std::lock_guard lock(settings.mutex);
        ++settings.queries;
    }
    if (failedByTest(function)) return FALSE;
    if (record == nullptr) return fail(ERROR_INVALID_PARAMETER);

    std::lock_guard lock(settings.mutex);
    const std::array<const std::optional<std::string>*, N> texts = select(settings);
    std::array<LPWSTR, N> copies{};
    bool failed = false;
    for (std::size_t i = 0; i < N; ++i) copies[i] = globalCopy(*texts[i], failed);
    if (failed) {
        for (LPWSTR copy : copies) GlobalFree(copy);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    fill(settings, copies);
    return TRUE;
}

}  // namespace

BOOL getWinHttpDefaultProxy(WINHTTP_PROXY_INFO* proxyInfo)
{
    return report<2>(
        "WinHttpGetDefaultProxyConfiguration", proxyInfo,
        [](const ProxySettingsState& settings) {
            return std::array{&settings.winHttp.proxy, &settings.winHttp.bypass};
        },
        [proxyInfo](const ProxySettingsState& settings, const std::array<LPWSTR, 2>& copies) {
            proxyInfo->dwAccessType = settings.winHttp.accessType;
            proxyInfo->lpszProxy = copies[0];
            proxyInfo->lpszProxyBypass = copies[1];
        });
}

BOOL getIEProxyConfig(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig)
{
    return report<3>(
        "WinHttpGetIEProxyConfigForCurrentUser", proxyConfig,
        [](const ProxySettingsState& settings) {
            return std::array{&settings.ie.autoConfigUrl, &settings.ie.proxy, &settings.ie.bypass};
        },
        [proxyConfig](const ProxySettingsState& settings, const std::array<LPWSTR, 3>& copies) {
            proxyConfig->fAutoDetect = settings.ie.autoDetect ? TRUE : FALSE;
            proxyConfig->lpszAutoConfigUrl = copies[0];
            proxyConfig->lpszProxy = copies[1];
            proxyConfig->lpszProxyBypass = copies[2];
        });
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

std::size_t winHttpProxyQueries()
{
    auto& all = detail::state();
    std::lock_guard lock(all.mutex);
    return all.queries;
}

}  // namespace qvsim
