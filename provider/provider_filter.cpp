// The provider filter: which of the registered credential providers LogonUI may show beside this
// one. Every other provider is hidden unless the configuration lists it, it is a pre-logon access
// provider and the configuration adds those, or the scenario needs Windows' own providers (the
// native password change, an installation that offers only the password-reset tile).
#include <strings.h>

#include <string>
#include <vector>

#include "com/com_guard.h"
#include "com/provider_clsid.h"
#include "environment/environment.h"
#include "machine/windows/utilities.h"
#include "provider/provider.h"
#include "provider/provider_hex.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/registry_key.h"
#include "runtime/scope_trace.h"

namespace kestrov {

namespace {

// Two separate bits, 0x80000 and 0x100; a dialog that sets either of them is filtered.
constexpr DWORD kHandledCredUiFlags = 0x80100;  // as SetUsageScenario
constexpr const char* kPlapProvidersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\PLAP Providers";

// The configured providers and, when asked for, the registered PLAPs after them.
std::vector<std::string> allowList(const nc::Configuration& configuration)
{
    // A copy, so that the PLAPs appended below never reach the configuration itself.
    std::vector<std::string> allowed = configuration.alternate_providers;
    if (!configuration.auto_add_plaps) return allowed;
    nc::logging::trace("Trying to add PLAPs automatically.");
    try {
        for (std::string& plap : nc::RegistryKey(kPlapProvidersKey).getSubKeys())
            allowed.push_back(std::move(plap));
    } catch (const nc::Exception&) {
        // getSubKeys has to succeed before the first push, so when the registry cannot be read the
        // list still holds the configured providers and the filter goes on with those.
        nc::logging::error("There was an error trying to get PLAP Providers from the registry.");
    }
    return allowed;
}

// Compares without regard to case but over the full length, so an entry that is only the beginning
// of a class id does not match. An entry must be written the way util::GuidToString writes ids,
// punctuation included, or its provider counts as unlisted.
bool listed(const std::vector<std::string>& allowed, const std::string& clsidText)
{
    for (const std::string& entry : allowed)
        if (entry.size() == clsidText.size() &&
            strncasecmp(entry.c_str(), clsidText.c_str(), entry.size()) == 0)
            return true;
    return false;
}

// Whether a provider the allow-list does not name stays visible.
bool unlistedStays(const nc::Configuration& configuration, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
{
    // With the native password change configured, CPUS_CHANGE_PASSWORD gives true at either access
    // level. Without it, kSSPROnly gives true for the other scenarios and false for the password
    // change, while any other access level gives false throughout.
    const bool nativeChange = configuration.change_password_mode == nc::kChangePasswordNative;
    if (configuration.access_level == nc::kSSPROnly)
        return cpus != CPUS_CHANGE_PASSWORD || nativeChange;
    return cpus == CPUS_CHANGE_PASSWORD && nativeChange;
}

}  // namespace

// True makes Filter return S_OK before it writes to rgbAllow, so the caller's values stand for all
// providers, this one included.
bool Provider::_leaveCredUiUnfiltered(DWORD dwFlags) const
{
    if (!nc::getEnvironment().configuration.enabled_on_uac) {
        nc::logging::debug("CPUS_CREDUI is disabled by configuration");
        return true;
    }
    if (util::IsLowerThanWindows8()) {
        nc::logging::debug(
            "CPUS_CREDUI scenario on Windows 7, we are not going to filter any credential provider");
        return true;
    }
    // One handled bit is enough: flags of 0x100 leave 0x100 and go on to the filter, flags of 0x1
    // leave 0 and end here.
    if ((dwFlags & kHandledCredUiFlags) == 0) {
        nc::logging::debug("CPUS_CREDUI scenario does only implement CREDUIWIN_ENUMERATE_ADMINS "
                           "and CREDUI_FLAGS_USERNAME_TARGET_CREDENTIALS flags, we are not going "
                           "to filter any credential provider");
        return true;
    }
    return false;
}

HRESULT Provider::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags,
                         GUID* rgclsidProviders, BOOL* rgbAllow, DWORD cProviders)
{
    methodLine("Filter");
    QV_TRACE(nc::logging::DEBUG, "instance=", static_cast<const void*>(this));
    return guardedCall([&] {
        // Checked before the scenario, so null arrays are refused even where nothing would be
        // filtered.
        if (rgclsidProviders == nullptr || rgbAllow == nullptr) return E_INVALIDARG;
        const std::string flags = hexDigits(dwFlags);
        switch (cpus) {
        case CPUS_CREDUI:
            if (_leaveCredUiUnfiltered(dwFlags)) return S_OK;
            break;
        case CPUS_LOGON:
        case CPUS_UNLOCK_WORKSTATION:
        case CPUS_CHANGE_PASSWORD:
            break;
        default:
            nc::logging::debug("Filter(scenario=", _usageScenarioName(cpus), " [",
                               static_cast<int>(cpus), "], dwFlags=0x", flags,
                               "): scenario not handled, no provider filtered");
            return S_OK;
        }

        // A copy: the filter reads the configuration only through it.
        const nc::Configuration configuration = nc::getEnvironment().configuration;
        const std::vector<std::string> allowed = allowList(configuration);
        // Depends on the configuration and the scenario alone, so one answer serves the whole
        // loop.
        const bool unlistedAllowed = unlistedStays(configuration, cpus);
        const GUID own = GetProviderClsid();
        DWORD others = 0;
        DWORD allowedCount = 0;
        std::string allowedNames;
        for (DWORD i = 0; i < cProviders; ++i) {
            // This provider stays visible whatever the allow-list says, and it is left out of both
            // counts.
            if (IsEqualGUID(rgclsidProviders[i], own)) {
                rgbAllow[i] = TRUE;
                continue;
            }
            const std::string clsidText = util::GuidToString(rgclsidProviders[i]);
            const bool allow = listed(allowed, clsidText) || unlistedAllowed;
            rgbAllow[i] = allow ? TRUE : FALSE;
            // Counts the providers other than this one: of five entries with this one among them
            // and two allowed, the summary line reads "2 of 4".
            ++others;
            const std::string name = util::GetCredentialProviderName(rgclsidProviders[i]);
            if (allow) {
                ++allowedCount;
                if (!allowedNames.empty()) allowedNames += ", ";
                allowedNames += name;
            } else {
                nc::logging::xtrace("Credential Provider ", name, " (", clsidText,
                                    ") is not allowed.");
            }
        }
        nc::logging::debug("Filter(scenario=", _usageScenarioName(cpus), ", dwFlags=0x", flags,
                           "): ", allowedCount, " of ", others,
                           " other providers allowed: ", allowedNames);
        return S_OK;
    });
}

}  // namespace kestrov
