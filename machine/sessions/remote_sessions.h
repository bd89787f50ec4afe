// The facts of the Windows session the module runs in: whether it is a Remote Desktop session,
// its connect state and user, and the address of the Remote Desktop client. The session queries
// answer by program error code and never throw: 0 success, QV_EINVAL (1046) a null output
// argument, QV_EFAIL (1137) the query failed or returned nothing.
//
// Whether a given user owns the session (IsUserLoggedIn) needs the user model and sits with it
// (identity/windows_user/session_owner.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/wtsapi32.h"

namespace kestrov::rs {

// Whether the process runs in a Remote Desktop session.
bool IsRemoteSession();

// The session's connect state (a WTS_CONNECTSTATE_CLASS; 0 is WTSActive). The state is 0 unless
// the query succeeds.
std::int32_t GetSessionState(int* state);

// The session's domain and user name, both emptied first; the user name is asked only once the
// domain was read. The first failing code is the answer.
std::int32_t GetSessionUser(std::string* domain, std::string* user);

// The address of the Remote Desktop client ("192.168.7.21", "2001:db8::8a2e:370:7334"); empty,
// with an ERROR line, when it cannot be told (no "winsta", a failed query, a family that is
// neither IPv4 nor IPv6).
std::string GetClientAddress();

// One text fact of the session (WTSDomainName, WTSUserName) into `value`, emptied first.
std::int32_t _querySessionString(WTS_INFO_CLASS infoClass, std::string* value);

}  // namespace kestrov::rs
