/*
 * Answers questions about a second-factor method from its type text alone, except for masking,
 * which also looks at the token type. Masking picks the address or the phone rule and edits a
 * copy, so the capability keeps its full value. The factor name comes from a fixed table, and the
 * interaction tests are plain comparisons, with the passcode test building on the one for
 * delivered passcodes.
 */
#include "loginflow/capability_types.h"

#include <string>
#include <unordered_map>

namespace nc {
namespace {

// The factor name of each method type. Built on first use, then only read.
const std::unordered_map<std::string, std::string>& factorNames()
{
    // Initialisation of a function-local static is thread-safe, so concurrent first calls need no
    // lock.
    static const std::unordered_map<std::string, std::string> names{
        {"call", "PHONE"},
        {"sms", "SMS"},
        {"email", "EMAIL"},
        {"oath", "OATH"},
        {"push", "PUSHNOTIFICATION"},
        {"push_accept", "PUSHACCEPT"},
        {"push_accept_symbol", "SYMBOL2ACCEPT"},
        {"push_accept_biometric", "BIOMETRIC2ACCEPT"},
        {"push_accept_link", "LINK2ACCEPT"},
        {"help_desk", "HELP"},
        {"kbq", "KBA"},
        {"yubikey", "YUBIKEY"},
        {"pin", "PIN"},
        {"fido2", "FIDO2"},
    };
    return names;
}

// "alice@x.com" -> "a****@x.com", "a@x" -> "*@x"; no "@", or one in front, leaves it as it is.
std::string maskAddress(std::string name)
{
    const std::size_t at = name.find('@');
    if (at == std::string::npos || at == 0) return name;
    // The loop below starts at index 1 and would leave a one-character name fully readable.
    if (at == 1) {
        name[0] = '*';
        return name;
    }
    for (std::size_t i = 1; i < at; ++i) name[i] = '*';
    return name;
}

// "5551234567" -> "######4567"; four characters or fewer reveal nothing, not even their count.
std::string maskPhoneNumber(std::string name)
{
    if (name.size() <= 4) return "#";
    // The early return above keeps size() - 4 from wrapping. Ten digits give indexes 0 to 5 to
    // overwrite.
    for (std::size_t i = 0; i < name.size() - 4; ++i) name[i] = '#';
    return name;
}

}  // namespace

std::string GetCapabilityMaskedName(const Capability& capability)
{
    if (capability.name.empty()) return {};
    // Tested first, so a method of type "sms" with token type "email_link" is masked as an
    // address.
    if (capability.type == "email" || capability.token_type == "email_link")
        return maskAddress(capability.name);
    if (capability.type == "sms" || capability.type == "call" ||
        capability.token_type == "sms_link")
        return maskPhoneNumber(capability.name);
    return capability.name;
}

std::string GetCapabilityFactorName(const Capability& capability)
{
    const auto& names = factorNames();
    const auto found = names.find(capability.type);
    return found != names.end() ? found->second : "NONE";
}

bool IsPushAcceptCapability(const std::string& type)
{
    return type == "push_accept" || type == "push_accept_symbol" ||
           type == "push_accept_biometric" || type == "push_accept_link";
}

bool IsFido2Capability(const std::string& type) { return type == "fido2"; }

bool IsSendPasscodeCapability(const std::string& type)
{
    return type == "call" || type == "email" || type == "sms" || type == "push" ||
           type == "help_desk";
}

bool IsPasscodeCapability(const std::string& type)
{
    return IsSendPasscodeCapability(type) || type == "oath" || type == "yubikey" || type == "pin";
}

}  // namespace nc
