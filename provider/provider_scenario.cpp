// The usage-scenario gate: SetUsageScenario decides whether the provider takes part in the
// scenario LogonUI or the credential dialog sets, makes or drops the smart-card manager first,
// and afterwards tells the login flow whether identity-server redirects are followed.
#include <exception>
#include <memory>
#include <utility>

#include "com/com_guard.h"
#include "devices/smartcard/smart_card_manager.h"
#include "environment/environment.h"
#include "machine/sessions/remote_sessions.h"
#include "machine/windows/utilities.h"
#include "platform/kernel32.h"
#include "provider/provider.h"
#include "provider/provider_hex.h"
#include "provider/smart_card_manager_maker.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace kestrov {

namespace {

// The CredUI flags this provider handles: CREDUIWIN_ENUMERATE_ADMINS and
// CREDUI_FLAGS_USERNAME_TARGET_CREDENTIALS.
constexpr DWORD kHandledCredUiFlags = 0x80100;

}  // namespace

// Gives the scenario a label for the load line in the log. That line is written before the
// scenario is judged, so values the provider goes on to refuse need a label too, and anything
// unlisted becomes "unknown".
const char* Provider::_usageScenarioName(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
{
    switch (cpus) {
    case CPUS_LOGON: return "logon";
    case CPUS_UNLOCK_WORKSTATION: return "unlock";
    case CPUS_CHANGE_PASSWORD: return "change-password";
    case CPUS_CREDUI: return "credui";
    case CPUS_PLAP: return "plap";
    default: return "unknown";
    }
}

// Hands out a shared copy taken under the lock, so a caller's manager stays alive even if
// _applySmartCardSetting swaps the member out meanwhile. The result is null when smart cards are
// disabled or the manager could not be made.
std::shared_ptr<nc::smartcard::SmartCardManager> Provider::smartCardManager()
{
    const std::lock_guard lock(_mutex);
    return _smartCardManager;
}

// Brings the manager in line with the setting and can be repeated: an existing manager is kept
// while enabled, and a failed start leaves none, so the next call tries again.
void Provider::_applySmartCardSetting(bool enabled)
{
    // A manager dropped here is released when `dropped` goes, after the lock: its destruction
    // joins threads whose callbacks take the provider's lock.
    std::shared_ptr<nc::smartcard::SmartCardManager> dropped;
    if (!enabled) {
        nc::logging::debug("Smart card authentication is disabled by configuration.");
        // Locals are destroyed in reverse order, so this lock, declared after `dropped`, is
        // released before the manager goes. Declaring them the other way round would join its
        // threads under the lock.
        const std::lock_guard lock(_mutex);
        dropped = std::exchange(_smartCardManager, nullptr);
        return;
    }
    if (smartCardManager()) return;
    // Made outside the lock; only this thread (LogonUI's) makes managers.
    std::shared_ptr<nc::smartcard::SmartCardManager> made;
    // A throw leaves `made` null and ends in the warning below; the scenario then goes on without
    // smart cards.
    try {
        made = makeSmartCardManager();
    } catch (const std::exception& e) {
        nc::logging::trace("Unable to start smart card manager: ", e.what());
    } catch (...) {
    }
    if (!made) {
        nc::logging::warn(
            "Unable to start smart card manager, smart card login will not be avaiable: ");
        return;
    }
    const std::lock_guard lock(_mutex);
    dropped = std::exchange(_smartCardManager, std::move(made));
}

// Changes no provider state. A known scenario that the configuration, Windows version or flags
// rule out gives E_NOTIMPL, an unsupported one E_INVALIDARG; the first failing check picks the
// logged reason.
HRESULT Provider::_judgeScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) const
{
    const nc::Configuration& configuration = nc::getEnvironment().configuration;
    const auto refuse = [](const char* line) {
        nc::logging::debug(line);
        return E_NOTIMPL;
    };
    switch (cpus) {
    case CPUS_LOGON:
    case CPUS_UNLOCK_WORKSTATION:
        return S_OK;
    case CPUS_CHANGE_PASSWORD:
        // _addCredentialsForChangePasswordScenario makes no tiles in this mode, so the scenario is
        // turned down before an enumeration.
        if (configuration.change_password_mode == nc::kChangePasswordNative)
            return refuse("Change password is disabled by configuration, SetUsageScenario was "
                          "forced to return E_NOTIMPL");
        return S_OK;
    case CPUS_CREDUI:
        if (!configuration.enabled_on_uac)
            return refuse("CPUS_CREDUI is disabled by configuration, SetUsageScenario was forced "
                          "to return E_NOTIMPL");
        if (util::IsLowerThanWindows8())
            return refuse("CPUS_CREDUI scenario on Windows 7, SetUsageScenario was forced to "
                          "return E_NOTIMPL");
        // One handled bit is enough, and other bits do not matter: 0x101 & 0x80100 leaves 0x100
        // and passes, while 0x1 leaves 0 and is refused.
        if ((dwFlags & kHandledCredUiFlags) == 0)
            return refuse("CPUS_CREDUI scenario does only implement CREDUIWIN_ENUMERATE_ADMINS "
                          "and CREDUI_FLAGS_USERNAME_TARGET_CREDENTIALS flags, SetUsageScenario "
                          "was forced to return E_NOTIMPL");
        if (configuration.access_level == nc::kSSPROnly)
            return refuse("SSPR Credential is not available on CPUS_CREDUI scenario, "
                          "SetUsageScenario was forced to return E_NOTIMPL");
        return S_OK;
    // CPUS_PLAP lands here too, although it has a name for the log.
    default:
        nc::logging::debug("Usage scenario ", static_cast<int>(cpus),
                           " is not supported, SetUsageScenario returns E_INVALIDARG");
        return E_INVALIDARG;
    }
}

HRESULT Provider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags)
{
    methodLine("SetUsageScenario");
    QV_TRACE(nc::logging::DEBUG, "instance=", static_cast<const void*>(this), ", cpus=",
             static_cast<int>(cpus), ", dwFlags=0x", hexDigits(dwFlags));
    return guardedCall([&] {
        nc::logging::info("Credential provider loaded: scenario=", _usageScenarioName(cpus), ", ",
                          rs::IsRemoteSession() ? "remote" : "local",
                          " session, pid=", GetCurrentProcessId());
        nc::Environment& environment = nc::getEnvironment();
        // Runs before the judgement, so even a refused scenario makes or drops the manager.
        _applySmartCardSetting(environment.configuration.smartcard_authentication_enabled);

        const HRESULT judged = _judgeScenario(cpus, dwFlags);
        // A refusal leaves the stored scenario, flags and redirect choice of the last accepted
        // call untouched.
        if (judged != S_OK) return judged;
        _usageScenario = cpus;
        _usageFlags = dwFlags;

        // Works on a copy, so the configured value survives: with the setting on, CPUS_CREDUI
        // stores false, and a later CPUS_LOGON stores true again.
        bool follow = environment.configuration.follow_idp_redirect;
        if (follow && (cpus == CPUS_CREDUI || cpus == CPUS_CHANGE_PASSWORD)) {
            nc::logging::debug("Follow idp redirects features will not be enabled on CREDUI or "
                               "Change Password scenarios");
            follow = false;
        }
        environment.followIdpRedirects = follow;
        return S_OK;
    });
}

}  // namespace kestrov
