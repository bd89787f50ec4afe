// Two questions about the situation of a logon attempt: whether passwordless sign-in with Windows
// biometrics can be offered, and whether a logon is really the unlock of the user's own session.
// Both answer from the configuration, the hardware and the session as they are at the call.
#pragma once

#include <memory>

#include "identity/windows_user/windows_user.h"
#include "platform/credentialprovider.h"

namespace kestrov::util {

// False in the credential dialog, before Windows 10, with "passwordless_enabled" off, or without a
// fingerprint or face unit (also when the biometric library cannot be loaded); the first refusal
// found is logged at DEBUG. Never throws on its own.
bool IsPasswordlessEnabled(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus);

// True for an unlock, and for a logon while `user` already owns the active session; false for any
// other scenario and for a logon without a user (null), without asking the session. A failing
// session test is logged at ERROR and answers false.
bool IsUnlockScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                      const std::shared_ptr<kestrov::User>& user);

}  // namespace kestrov::util
