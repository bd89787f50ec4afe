// How the enumeration makes a biometric tile. The maker is a library of its own (one source file,
// one function) so that a test program can link a maker of its own in its place, one whose tiles
// fail for the kinds the test chooses.
#pragma once

#include <memory>

#include "devices/biometrics/device_type.h"
#include "platform/credentialprovider.h"

namespace kestrov {

class Provider;
class User;

// Makes a kestrov::BiometricCredential of `kind` for `user`, or a
// kestrov::BiometricOtherUserCredential of `kind` without one, on the provider's tile link, and
// appends it through Provider::_createAndAddLinked; returns what that returns (the creation's
// HRESULT, or the program error code of an exception).
int makeBiometricTile(Provider& provider, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                      const std::shared_ptr<User>& user, biometrics::winbio::DeviceType kind);

}  // namespace kestrov
