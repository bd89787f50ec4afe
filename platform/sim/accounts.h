// Test controls of the simulated machine's local user accounts, which LogonUserW and LogonUserA
// (platform/advapi32.h) check passwords against, and the record of those logons. Names and
// passwords are UTF-8; names compare without regard to letter case. The machine keeps the
// passwords in buffers it wipes when an account goes. Every function is thread-safe;
// qvsim::reset() removes every account and empties the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// Whether an account's password still admits a logon. LogonUserW/LogonUserA refuse a password in
// another state than Normal with ERROR_PASSWORD_MUST_CHANGE (1907),
// ERROR_PASSWORD_CHANGE_REQUIRED (1938) or ERROR_PASSWORD_EXPIRED (1330); the simulated LSA
// (platform/sim/lsa.h) answers with the matching statuses. A password change sets it to Normal.
enum class PasswordState { Normal, MustChange, ChangeRequired, Expired };

struct LocalAccount {
    std::string name;
    std::string password;
    // The account's relative id below the computer SID (platform/sim/identity.h); 0 keeps the id
    // of the account it replaces, or takes the next free one from 1001 on.
    std::uint32_t rid = 0;
    bool enabled = true;
    PasswordState passwordState = PasswordState::Normal;
};

// Adds the account, or replaces the one of the same name; an empty name throws
// std::invalid_argument. Returns the account's SID as text.
std::string addLocalAccount(const LocalAccount& account);
// False when there is no such account.
bool removeLocalAccount(const std::string& name);
// The SID of an account as text; empty when there is no such account.
std::string localAccountSid(const std::string& name);

// An account as the machine lists it, without its password.
struct LocalAccountListing {
    std::string name;
    std::string sid;
    bool enabled = true;
};

// Every account, in the order of their upper-case names.
std::vector<LocalAccountListing> localAccounts();

// One call of LogonUserW or LogonUserA, without its password.
struct LogonAttempt {
    std::string function;  // "LogonUserW" or "LogonUserA"
    std::string userName;
    std::string domain;    // empty for a null domain
    std::uint32_t logonType = 0;
    std::uint32_t logonProvider = 0;
    bool succeeded = false;
    std::uint32_t error = 0;  // the last error of a failed call
};

std::vector<LogonAttempt> logonAttempts();
void clearLogonAttempts();

}  // namespace qvsim
