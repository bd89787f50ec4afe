// How the enumeration makes the password tile of one user. The maker is a library of its own (one
// source file, one function) so that a test program can link a maker of its own in its place, one
// whose tiles fail for the users the test chooses.
#pragma once

#include <memory>

#include "platform/credentialprovider.h"

namespace kestrov {

class Provider;
class User;

// Makes a kestrov::PasswordCredential for `user` on the provider's tile link and appends it to
// the provider's list through Provider::_createAndAddLinked; returns what that returns (the
// creation's HRESULT, or the program error code of an exception).
int makePasswordTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                     const std::shared_ptr<User>& user);

}  // namespace kestrov
