// The report of how a logon attempt ended, sent to the identity server with the factor name of the
// attempt's second-factor method. The multi-factor tile calls these once the attempt is over.
//
// The reports never disturb the logon: nothing is sent before API version "v2" or without a user,
// the server's answer is dropped, and a failure (server or transport, an environment that cannot
// be built) is only logged. Only an exception outside the nc::Exception family can leave them.
// Each runs synchronously on the caller's thread, bounded by the configured request time-out.
#pragma once

#include <memory>

#include "user_records/capability/capability.h"

namespace nc {

class User;

namespace LoginFlow {

// "success": the tile completed the logon.
void NotifyAuthenticationSuccess(const std::shared_ptr<User>& user, const Capability& capability);
// "cancelled": the attempt was given up, or ended in a password change.
void NotifyAuthenticationCancelled(const std::shared_ptr<User>& user,
                                   const Capability& capability);
// "aborted": Windows refused the logon.
void NotifyAuthenticationAborted(const std::shared_ptr<User>& user, const Capability& capability);

}  // namespace LoginFlow
}  // namespace nc
