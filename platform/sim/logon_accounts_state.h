// The account a logon's domain and user name name, as the simulated LSA reads them, shared by the
// stand-in's LSA (its logons and change-password requests) and by LogonUserW and LogonUserA: a
// plain name in a local domain is a local account; any other domain, or a UPN, goes to the
// directory (a UPN with a local or null domain by the UPN alone).
#pragma once

#include <cstdint>
#include <string>

#include "platform/sim/accounts_state.h"

namespace qvsim::detail {

// A domain that names the machine itself: none, ".", or the computer's name in any letter case.
bool isLocalLogonDomain(const std::u16string& domain);

// The logon's account checked with `password` (null: only that it exists and is enabled).
PasswordCheck checkLogonAccount(const std::u16string& domain, const std::u16string& userName,
                                const std::u16string* password);

// The error of the unreachable domain whose controllers a check of the logon's account would need
// (unreachableLogonDomainError); 0 for a local account, and when they can be reached.
std::uint32_t unreachableLogonAccountError(const std::u16string& domain,
                                           const std::u16string& userName);

}  // namespace qvsim::detail
