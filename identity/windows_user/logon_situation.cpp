#include "identity/windows_user/logon_situation.h"

#include <string>

#include "devices/biometrics/session.h"
#include "environment/environment.h"
#include "identity/windows_user/session_owner.h"
#include "machine/windows/utilities.h"
#include "runtime/caught_exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace kestrov::util {
namespace {

// A machine whose biometric library cannot be loaded has no usable unit: failing here would
// fail the whole enumeration and, with Windows' own providers filtered out, lock everyone out.
bool anyBiometricUnit()
{
    try {
        return biometrics::winbio::Session::DeviceAvailable();
    } catch (const nc::Exception&) {
        nc::logCaughtException("");
        return false;
    }
}

}  // namespace

bool IsPasswordlessEnabled(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
{
    QV_TRACE(nc::logging::DEBUG);
    if (cpus == CPUS_CREDUI) {
        nc::logging::debug("Passwordless is not available on CPUS_CREDUI scenario.");
        return false;
    }
    if (!IsWindows10OrGreater()) {
        nc::logging::debug("Passwordless is only enabled on Windows 10 , will not be available.");
        return false;
    }
    if (!nc::getEnvironment().configuration.passwordless_enabled) {
        nc::logging::debug("Passwordless is disabled by configuration, will not be available.");
        return false;
    }
    if (!anyBiometricUnit()) {
        nc::logging::debug(
            "There are no biometrics units available, passwordless login is not available.");
        return false;
    }
    return true;
}

bool IsUnlockScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                      const std::shared_ptr<kestrov::User>& user)
{
    if (cpus == CPUS_UNLOCK_WORKSTATION) return true;
    if (cpus != CPUS_LOGON) return false;
    // A tile whose user was dropped: nobody of its own can own the session.
    if (!user) return false;
    try {
        return kestrov::rs::IsUserLoggedIn(user);
    } catch (const nc::Exception& e) {
        nc::logging::error("There was an error trying to detect if we are on an unlock scenario: ",
                           e.what());
        return false;
    }
}

}  // namespace kestrov::util
