// Internal checks of the simulated machine's local accounts (platform/sim/accounts.h), used by
// the stand-in's LogonUserW and LogonUserA and by its LSA.
#pragma once

#include <optional>
#include <string>

#include "platform/sim/accounts.h"
#include "platform/windows_types.h"

namespace qvsim::detail {

// What a password check of any kind of account found. The state and SID are those of an account
// that was found; a disabled account is reported only after its password matched.
enum class PasswordVerdict { Accepted, NoSuchUser, WrongPassword, Disabled };
struct PasswordCheck {
    PasswordVerdict verdict = PasswordVerdict::NoSuchUser;
    PasswordState state = PasswordState::Normal;
    std::string sid;
};

// Checks a local account; a null `password` checks only that the account exists and is enabled.
PasswordCheck checkLocalPassword(const std::u16string& userName, const std::u16string* password);
// Sets the local account's password to `newPassword` and its state to Normal when `oldPassword`
// is its own; Accepted, NoSuchUser or WrongPassword.
PasswordVerdict changeLocalPassword(const std::u16string& userName,
                                    const std::u16string& oldPassword,
                                    const std::u16string& newPassword);

// Compares every unit, whatever the first difference.
bool samePassword(const std::u16string& a, const std::u16string& b) noexcept;

void recordLogon(LogonAttempt attempt);

// A local account's name as it was added, and its SID; nothing when there is no such account.
struct LocalAccountIdentity {
    std::string name;
    std::string sid;
};
std::optional<LocalAccountIdentity> findLocalAccount(const std::string& name);
std::optional<LocalAccountIdentity> findLocalAccountBySid(const std::string& sid);

// Overwrites the password's units with zeros, in a way the compiler keeps, so that no copy of it
// outlives its holder in freed memory.
void wipe(std::u16string& password) noexcept;

}  // namespace qvsim::detail
