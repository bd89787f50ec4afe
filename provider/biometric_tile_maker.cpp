/*
 * Makes one biometric tile, with the tile's class decided by whether a user is given.
 */
#include "provider/biometric_tile_maker.h"

#include "credentials/biometric_credential.h"
#include "credentials/biometric_other_user_credential.h"
#include "provider/provider_create_and_add.h"

namespace kestrov {

int makeBiometricTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                      const std::shared_ptr<User>& user, biometrics::winbio::DeviceType kind)
{
    // An empty pointer is a valid argument: it selects the other-user class, whose tile is created
    // without a user.
    if (user) return provider._createAndAddLinked<BiometricCredential>(cpus, flags, user, kind);
    return provider._createAndAddLinked<BiometricOtherUserCredential>(cpus, flags, kind);
}

}  // namespace kestrov
