/*
 * Maps a match result and a policy mode to bypass or require.
 */
#include "loginflow/mfa_policy/mfa_policy_action.h"

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"

namespace nc {

MfaPolicyAction resolveToPolicyAction(bool matched, MfaPolicyMode mode)
{
    switch (mode) {
    case kMfaPolicyBypass: return matched ? kBypassMfa : kRequireMfa;
    case kMfaPolicyRequest: return matched ? kRequireMfa : kBypassMfa;
    }
    // Reached only by a mode that is neither case above.
    throw InvalidArgument("resolveToPolicyAction", "mode", err::QV_ENOTIMPL);
}

}  // namespace nc
