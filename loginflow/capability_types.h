// What the rest of the system asks of a second-factor method's type: its display value with the
// private part masked, the factor name the login-result reports send, and the kind of interaction
// it needs. Every type text is compared whole, byte for byte (case counts: "SMS" is no type).
#pragma once

#include <string>

#include "user_records/capability/capability.h"

namespace nc {

// The display value with its private part hidden: an address ("email", or token type
// "email_link") keeps its first character and everything from the first "@"; a phone number
// ("sms", "call", or token type "sms_link") keeps its last four characters behind "#"s, and one of
// four characters or fewer becomes a single "#". Any other method, and an empty value, unchanged.
// Characters are bytes of the UTF-8 text.
std::string GetCapabilityMaskedName(const Capability& capability);

// The factor name of the method's type ("sms" -> "SMS", "push_accept_link" -> "LINK2ACCEPT",
// ...); "NONE" for a type outside the fourteen method types. The token type plays no part.
std::string GetCapabilityFactorName(const Capability& capability);

// "push_accept", "push_accept_symbol", "push_accept_biometric" or "push_accept_link".
bool IsPushAcceptCapability(const std::string& type);
// "fido2".
bool IsFido2Capability(const std::string& type);
// The server delivers a passcode: "call", "email", "sms", "push" or "help_desk".
bool IsSendPasscodeCapability(const std::string& type);
// The user types a code: the delivered passcodes, and "oath", "yubikey" and "pin".
bool IsPasscodeCapability(const std::string& type);

}  // namespace nc
