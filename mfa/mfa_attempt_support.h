// Small pieces that several steps of the tile's logon attempt share (Connect of each kind, the
// serialization of a logon and of a password change). Included only by the tile's own sources.
#pragma once

#include "platform/credentialprovider.h"

namespace kestrov {
class MFAAttempt;
}

namespace kestrov::attempt {

// Inside a catch block of a Connect step: logs the exception being handled at ERROR, as an error
// code and message, a standard exception's text, or an unknown one, and keeps it on the call's
// attempt for GetSerialization to report.
void storeConnectError(MFAAttempt& call);

// A packed block that is not handed out goes back: wiped, freed, and the serialization emptied
// (LogonUI frees nothing after a failed call).
void discardPacked(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) noexcept;

}  // namespace kestrov::attempt
