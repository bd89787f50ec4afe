/*
 * Instantiates the provider's plain creation template, not the linked one, so the owner is passed
 * explicitly along with the user.
 */
#include "provider/password_tile_maker.h"

#include "credentials/password_credential.h"
#include "provider/provider_create_and_add.h"

namespace kestrov {

int makePasswordTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                     CredentialOwner* owner, const std::shared_ptr<User>& user)
{
    return provider._createAndAdd<PasswordCredential>(cpus, flags, owner, user);
}

}  // namespace kestrov
