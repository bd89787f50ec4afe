// How the enumeration makes the password tile of one user. The maker is a library of its own (one
// source file, one function) so that a test program can link a maker of its own in its place, one
// whose tiles fail for the users the test chooses.
#pragma once

#include <memory>

#include "platform/credentialprovider.h"

namespace kestrov {

class CredentialOwner;
class Provider;
class User;

// Makes a kestrov::PasswordCredential for `user` and appends it to the provider's list through
// Provider::_createAndAdd; returns what that returns (the creation's HRESULT, or the program
// error code of an exception). `owner` is what the tile asks for refreshes and state.
int makePasswordTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                     CredentialOwner* owner, const std::shared_ptr<User>& user);

}  // namespace kestrov
