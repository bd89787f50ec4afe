/*
 * Keeps a user's names, passwords and login-flow decision, and derives the qualified name and UPN
 * from the name and domain. One mutex guards both passwords together with their holders, another
 * the decision; the name, UPN, sid and domain are read without a lock. Setters swap new values in
 * and getters of guarded data return copies, so no caller holds a reference into it.
 */
#include "user_records/user/user.h"

#include <utility>

#include "runtime/log.h"
#include "runtime/sysinfo.h"
#include "runtime/text_conversion.h"

namespace nc {

User::User() : domain(std::string(), std::string()) {}

// SecureBuffer and SecureWString wipe their storage when they go.
User::~User() = default;

std::string User::GetQualifiedName() const
{
    const std::string& flatName = domain.flatName();
    // Adds the backslash only between two non-empty parts: "CORP" and "ann" give "CORP\ann", but
    // "ann" without a flat name stays "ann".
    if (flatName.empty() || name.empty()) return name;
    return flatName + "\\" + name;
}

std::string User::GetUpn() const
{
    // A stored UPN wins, then the DNS name, then the flat name. With neither domain name the
    // result still ends in "@".
    if (!upn.empty()) return upn;
    if (!domain.dnsName().empty()) return name + "@" + domain.dnsName();
    return name + "@" + domain.flatName();
}

std::string User::getLogonName() const { return name; }

void User::SetPassword(const SecureWString& password, const std::string& holder)
{
    // Converted before the lock; the previous password is wiped after it, as `converted` goes.
    SecureBuffer converted = wideToUtf8Secure(password.c_str(), password.length());
    std::string holderCopy = holder;
    std::lock_guard lock(passwordMutex_);
    // Password and holder change under one lock, so no reader pairs a new password with the old
    // holder. An empty holder opens the password to every caller of GetPasswordFor.
    std::swap(password_, converted);
    std::swap(passwordHolder_, holderCopy);
}

SecureWString User::GetPassword() const
{
    SecureBuffer copy;
    {
        std::lock_guard lock(passwordMutex_);
        // Only the copy is made under the lock; the conversion to wide text follows without it.
        copy = password_;
    }
    return utf8ToWideSecure(copy.c_str(), copy.size());
}

SecureWString User::GetPasswordFor(const std::string& holder) const
{
    SecureBuffer copy;
    {
        std::lock_guard lock(passwordMutex_);
        // A password stored for "A" is returned to "A", while "B" gets an empty text.
        if (!passwordHolder_.empty() && passwordHolder_ != holder) return SecureWString();
        copy = password_;
    }
    return utf8ToWideSecure(copy.c_str(), copy.size());
}

void User::SetNewPassword(const SecureWString& password, const std::string& holder)
{
    // Kept as wide text, unlike password_, so its getters need no conversion.
    SecureWString copy(password);
    std::string holderCopy = holder;
    std::lock_guard lock(passwordMutex_);
    std::swap(newPassword_, copy);
    std::swap(newPasswordHolder_, holderCopy);
}

SecureWString User::GetNewPassword() const
{
    std::lock_guard lock(passwordMutex_);
    return newPassword_;
}

SecureWString User::GetNewPasswordFor(const std::string& holder) const
{
    std::lock_guard lock(passwordMutex_);
    if (!newPasswordHolder_.empty() && newPasswordHolder_ != holder) return SecureWString();
    return newPassword_;
}

void User::ForgetPasswordsOf(const std::string& holder)
{
    // Swapped out under the lock, wiped after it as they go.
    SecureBuffer password;
    SecureWString newPassword;
    std::lock_guard lock(passwordMutex_);
    // The two passwords are judged separately because their holders can differ: with "A" and "B",
    // forgetting "A" leaves the new password in place.
    if (passwordHolder_.empty() || passwordHolder_ == holder) {
        std::swap(password_, password);
        passwordHolder_.clear();
    }
    if (newPasswordHolder_.empty() || newPasswordHolder_ == holder) {
        std::swap(newPassword_, newPassword);
        newPasswordHolder_.clear();
    }
}

void User::Dump(int level) const
{
    // Returns before any text is gathered when the level is not logged. The passwords are not part
    // of the line.
    if (logging::currentLevel() < level) return;
    const char* const isLocal = domain.isLocal() ? "true" : "false";
    const char* const lastUser = isLastUser() ? "true" : "false";
    logging::write(level, "User: {sid: '", sid, "', name: '", name, "', upn: '", upn,
                   "', domain: {flat name: '", domain.flatName(), "', dns name: '",
                   domain.dnsName(), "', is local: ", isLocal, "}, is last user: ", lastUser, "}");
}

void User::setLoginFlowStatus(LoginFlow::LoginFlowStatus status)
{
    // Declared before the guard, so the previous decision, swapped into it, is destroyed after the
    // mutex is released.
    std::optional<LoginFlow::LoginFlowStatus> replacement(std::move(status));
    std::lock_guard lock(statusMutex_);
    status_.swap(replacement);
}

std::optional<LoginFlow::LoginFlowStatus> User::getLoginFlowStatus() const
{
    std::lock_guard lock(statusMutex_);
    // Returns an expired decision too, as the time is only checked by isLoginFlowStatusValid.
    return status_;
}

bool User::isLoginFlowStatusValid() const
{
    const auto now = static_cast<std::uint64_t>(::sysinfo::GetUptimeSeconds());
    std::lock_guard lock(statusMutex_);
    // The end is exclusive: with `expires` at 1600, the decision holds at 1599 and no longer at
    // 1600.
    return status_.has_value() && now < status_->expires;
}

void User::resetLoginFlowStatus()
{
    std::optional<LoginFlow::LoginFlowStatus> dropped;
    std::lock_guard lock(statusMutex_);
    status_.swap(dropped);
}

}  // namespace nc
