// How the enumeration makes the tile of a typed user. Like the password tile's maker, the maker is
// a library of its own so that a test program can link a maker of its own in its place, one whose
// tile fails.
#pragma once

#include "platform/credentialprovider.h"

namespace kestrov {

class Provider;

// Makes a kestrov::OtherUserCredential on the provider's tile link and appends it to the
// provider's list through Provider::_createAndAddLinked; returns what that returns (the
// creation's HRESULT, or the program error code of an exception).
int makeOtherUserTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags);

}  // namespace kestrov
