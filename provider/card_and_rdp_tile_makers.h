// How the provider makes a smart card's tile and the Remote Desktop password tile. Like the
// password tile's maker, the two makers are a library of their own so that a test program can
// link makers of its own in their place, whose tiles fail for the cards or users it chooses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/credentialprovider.h"

namespace nc::smartcard {
struct SmartCardInfo;
}

namespace kestrov {

class Provider;
class User;
enum class SidMode : std::uint32_t;

// Each makes its tile on the provider's tile link and appends it to the provider's list through
// Provider::_createAndAddLinked, and returns what that returns (the creation's HRESULT, or the
// program error code of an exception).
//
// A kestrov::SmartCardCredential for `user` and `card`; `serialization` is the certificate logon
// a Remote Desktop client sent (all zero: none), which the tile copies if it keeps it, and
// `clientPinReader` the reader the intake tied that logon's PIN to (empty: none).
int makeSmartCardTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                      const std::shared_ptr<User>& user, const nc::smartcard::SmartCardInfo& card,
                      const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
                      const std::u16string& clientPinReader, SidMode sidMode);
// A kestrov::RDPPasswordCredential for the user a Remote Desktop client signed in with.
int makeRdpPasswordTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                        const std::shared_ptr<User>& user);

}  // namespace kestrov
