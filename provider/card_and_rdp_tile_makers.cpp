/*
 * Makes the smart card and Remote Desktop password tiles by passing each maker's arguments on to
 * the provider's shared create-and-append step and returning its result unchanged.
 */
#include "provider/card_and_rdp_tile_makers.h"

#include "credentials/rdp_password_credential.h"
#include "credentials/smart_card_credential.h"
#include "provider/provider_create_and_add.h"

namespace kestrov {

int makeSmartCardTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                      const std::shared_ptr<User>& user, const nc::smartcard::SmartCardInfo& card,
                      const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
                      const std::u16string& clientPinReader, SidMode sidMode)
{
    // Instantiating the template needs the complete credential class, which is why its header is
    // included here while the makers' header manages with forward declarations.
    return provider._createAndAddLinked<SmartCardCredential>(cpus, flags, user, card,
                                                             serialization, clientPinReader,
                                                             sidMode);
}

int makeRdpPasswordTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                        const std::shared_ptr<User>& user)
{
    return provider._createAndAddLinked<RDPPasswordCredential>(cpus, flags, user);
}

}  // namespace kestrov
