// Tells an IP address written as text from a host name, where the stand-in treats the two
// differently (certificate name checks, TLS server names).
#pragma once

#include <string>

namespace qvplatform {

// True for an IPv4 address in dotted form or an IPv6 address (without brackets).
bool isIpAddress(const std::string& text);

}  // namespace qvplatform
