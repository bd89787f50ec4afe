/*
 * Combines the stored flag with the server's online answer, and removes the flag on a call that
 * finds both.
 */
#include "loginflow/installation_without_idp/first_idp_connection.h"

#include <memory>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "loginflow/installation_without_idp/installation_without_idp.h"
#include "runtime/log.h"

namespace nc::installation_without_idp {

bool checkFirstIDPConnection()
{
    // Asked whatever the flag says, so that every call refreshes or uses the online cache.
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    return checkFirstIDPConnection(authenticator->IsOnline());
}

bool checkFirstIDPConnection(bool online)
{
    const bool withoutFirstConnection = isWorkingWithoutFirstIDPConnection();
    // Without the flag this is false, and offline it is true; the removal is tried only when the
    // flag stands and the server answers.
    if (!withoutFirstConnection || !online) return withoutFirstConnection;

    logging::info("First idp connection established.");
    if (cleanInstalationWithoutIDP()) return false;
    logging::error("Failed to clean on db the instalation_without_idp flag.");
    // A failed removal leaves the process's answer at true, so the next online call gets here
    // again.
    return true;
}

}  // namespace nc::installation_without_idp
