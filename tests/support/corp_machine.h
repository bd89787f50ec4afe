// The machine the tests of accounts and names share: the computer QV-WKS01, joined to CORP
// (corp.example.com), which trusts EMEA (emea.corp.example.com); the local account demo (in
// Administrators and Users); CORP\jdoe (UPN jdoe@corp.example.com, in Remote Desktop Users) and
// CORP\asmith (implicit UPN); EMEA\lena; the Azure AD account bob@contoso.com; and the computer's
// directory account. jdoe and bob have passwords.
#pragma once

#include <string>

#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"

namespace qvtest::corp {

inline constexpr const char* kComputer = "QV-WKS01";
inline constexpr const char* kFlat = "CORP";
inline constexpr const char* kDns = "corp.example.com";
inline constexpr const char* kTrustedFlat = "EMEA";
inline constexpr const char* kTrustedDns = "emea.corp.example.com";

inline constexpr const char* kJdoeSid = "S-1-5-21-1004336348-1177238915-682003330-1105";
inline constexpr const char* kJdoeUpn = "jdoe@corp.example.com";
inline constexpr const char* kJdoeDn = "CN=jdoe,CN=Users,DC=corp,DC=example,DC=com";
inline constexpr const char* kAsmithSid = "S-1-5-21-1004336348-1177238915-682003330-1106";
inline constexpr const char* kLenaSid = "S-1-5-21-3623811015-3361044348-30300820-1201";
inline constexpr const char* kLenaUpn = "lena.berg@emea.example.org";
inline constexpr const char* kBobSid = "S-1-12-1-1513214390-1158729012-2853151640-3049832441";
inline constexpr const char* kBobUpn = "bob@contoso.com";
inline constexpr const char* kComputerDn = "CN=QV-WKS01,CN=Computers,DC=corp,DC=example,DC=com";
inline constexpr const char* kComputerPassword = "Mach1ne-Acc0unt-Secret";
// The passwords the simulated LSA checks a logon of jdoe and of bob against.
inline constexpr const char* kJdoePassword = "Jd0e-Passw0rd";
inline constexpr const char* kBobPassword = "B0b-Passw0rd";

// Sets the machine up; returns demo's SID. The machine should be freshly reset.
inline std::string setUp(bool joined = true)
{
    qvsim::setComputerName(kComputer);
    const std::string demo = qvsim::addLocalAccount({"demo", "Demo-Passw0rd"});
    if (joined) qvsim::joinDomain(kFlat, kDns);
    qvsim::addTrustedDomain({kTrustedFlat, kTrustedDns});
    qvsim::addDomainAccount({kFlat, "jdoe", kJdoeUpn, kJdoeSid, kJdoeDn, kJdoePassword});
    qvsim::addDomainAccount({kFlat, "asmith", "", kAsmithSid,
                             "CN=asmith,CN=Users,DC=corp,DC=example,DC=com"});
    qvsim::addDomainAccount({kTrustedFlat, "lena", kLenaUpn, kLenaSid,
                             "CN=lena,OU=Staff,DC=emea,DC=corp,DC=example,DC=com"});
    qvsim::addAzureAdAccount({kBobUpn, "bob", kBobSid, kBobPassword});
    qvsim::setLocalGroups("demo", {"Administrators", "Users"});
    qvsim::setLocalGroups("CORP\\jdoe", {"Remote Desktop Users"});
    qvsim::setComputerAccount({kComputerDn, kComputerPassword});
    return demo;
}

}  // namespace qvtest::corp
