// How the enumeration makes a user's tile in the change-password scenario. Like the password
// tile's maker, the makers are a library of their own so that a test program can link makers of
// its own in their place, whose tiles fail for the users it chooses.
#pragma once

#include <memory>

#include "platform/credentialprovider.h"

namespace kestrov {

class Provider;
class User;

// Each makes its tile for `user` on the provider's tile link and appends it to the provider's
// list through Provider::_createAndAddLinked, and returns what that returns (the creation's
// HRESULT, or the program error code of an exception).
//
// A kestrov::ChangePasswordMFACredential: the change through Windows after a multi-factor logon.
int makeChangePasswordMfaTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                              DWORD flags, const std::shared_ptr<User>& user);
// A kestrov::ChangePasswordSSPRCredential: the change on the self-service reset page.
int makeChangePasswordResetTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                DWORD flags, const std::shared_ptr<User>& user);

}  // namespace kestrov
