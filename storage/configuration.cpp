/*
 * Converts the rule of an MFA policy between document text and enumeration, and orders version
 * texts by number.
 */
#include "storage/configuration.h"

#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace nc {

namespace {
constexpr const char* kBypassMfaText = "bypass_mfa";
constexpr const char* kRequestMfaText = "request_mfa";
}  // namespace

MfaPolicyMode mfaPolicyFromString(const std::string& text)
{
    if (text == kBypassMfaText) return kMfaPolicyBypass;
    if (text == kRequestMfaText) return kMfaPolicyRequest;
    throw JsonException(text + " unsupported group policy");
}

std::string mfaPolicyToString(MfaPolicyMode mode)
{
    return mode == kMfaPolicyRequest ? kRequestMfaText : kBypassMfaText;
}

bool isVersionLessThan(const std::string& a, const std::string& b)
{
    // Numbers are compared, not characters: "v9" is lower than "v10", which a text comparison
    // would order the other way round.
    return strings::parseFirstNumber(a) < strings::parseFirstNumber(b);
}

}  // namespace nc
