// Internal state of the directory behind the wldap32 stand-in, shared between its test controls
// (platform/sim/directory.cpp) and its functions (platform/wldap32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/sim/directory.h"

namespace qvsim::detail {

// The loopback URL the (host, port) is mapped to, if any.
std::optional<std::string> directoryEndpoint(const std::string& host, std::uint32_t port);

// The computer's directory account: DN and password (both empty until a test sets them).
std::pair<std::string, std::string> computerDirectoryAccount();

// A new connection record; the number identifies it to updateLdapConnection.
std::size_t addLdapConnection(const std::string& host, std::uint32_t port);
void updateLdapConnection(std::size_t record, const std::function<void(LdapConnectionRecord&)>& change);

// Blocks while a test holds calls of `function`.
void waitAtLdapHold(const char* function);

}  // namespace qvsim::detail
