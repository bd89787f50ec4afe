/*
 * Ties each change-password function to one concrete credential class by instantiating the
 * provider's linked creation template with it. Scenario, flags and user pass through unchanged,
 * and the template's result goes back to the caller without being interpreted here.
 */
#include "provider/change_password_tile_makers.h"

#include "credentials/change_password_mfa_credential.h"
#include "credentials/change_password_sspr_credential.h"
#include "provider/provider_create_and_add.h"

namespace kestrov {

int makeChangePasswordMfaTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                              DWORD flags, const std::shared_ptr<User>& user)
{
    return provider._createAndAddLinked<ChangePasswordMFACredential>(cpus, flags, user);
}

int makeChangePasswordResetTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                DWORD flags, const std::shared_ptr<User>& user)
{
    return provider._createAndAddLinked<ChangePasswordSSPRCredential>(cpus, flags, user);
}

}  // namespace kestrov
