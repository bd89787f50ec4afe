// The answer of the two MFA policy checks (by group membership and by organisational unit), and
// how a policy's rule turns "the user matched" into it.
#pragma once

#include <cstdint>

#include "storage/configuration.h"

namespace nc {

enum MfaPolicyAction : std::int32_t {
    kNotConfigured = 0,  // no such policy: the login flow asks for a second factor
    kBypassMfa = 1,      // the password alone
    kRequireMfa = 2,     // a second factor
};

// "bypass_mfa": a match bypasses, no match requires; "request_mfa": the other way round. Any
// other mode raises nc::InvalidArgument 1134.
MfaPolicyAction resolveToPolicyAction(bool matched, MfaPolicyMode mode);

}  // namespace nc
