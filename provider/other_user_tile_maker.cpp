/*
 * Instantiates the provider's linked creation template for the typed-user tile; no user is passed
 * along.
 */
#include "provider/other_user_tile_maker.h"

#include "credentials/other_user_credential.h"
#include "provider/provider_create_and_add.h"

namespace kestrov {

int makeOtherUserTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags)
{
    return provider._createAndAddLinked<OtherUserCredential>(cpus, flags);
}

}  // namespace kestrov
