// The Windows user of a logon attempt: nc::User, the base that the login flow works with. The kind
// the credential-provider layer makes, kestrov::User, derives from it (identity/windows_user/).
// Users are shared by pointer between their holders and never copied.
//
// The identity (name, user principal name, SID text, domain) is filled while the user is made and
// only read afterwards. Everything that changes later is shared by LogonUI's threads, the tiles'
// background tasks and the login-flow resolver, so each has a guard of its own: the passwords one
// mutex, the is-last-user flag an atomic, and the login-flow status the status mutex. The status
// mutex guards the status alone and is taken after the resolver's own mutex; no operation of a
// user holds a lock while it calls out.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "directory/domain/domain.h"
#include "runtime/secure_buffer.h"
#include "user_records/user/login_flow_status.h"

namespace nc {

class User {
public:
    // The empty user: no name, no SID, a domain of two empty names (not local), no passwords,
    // not the last user, no login-flow status.
    User();
    // Wipes both passwords.
    virtual ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // The flat domain name, a backslash and the name when both are non-empty, else the name alone
    // (possibly empty): "CORP\alice", ".\admin", "AzureAD\bob".
    std::string GetQualifiedName() const;

    // The user principal name when there is one; else the name, "@" and the DNS domain name when
    // that is non-empty; else the name, "@" and the flat domain name, even an empty one or ".".
    std::string GetUpn() const;

    // The name that keys the user's stored capabilities and preferences: the name.
    virtual std::string getLogonName() const;

    // ---- Passwords ----------------------------------------------------------------------------
    // Several tiles of one user share this object, each with an attempt of its own. A password
    // put here by a tile names that tile as its holder (the tile's id) and serves that tile
    // alone; one without a holder was handed in for the user (a Remote Desktop client's) and
    // serves any tile of the user.
    //
    // The password of the current attempt, kept as UTF-8 in a wiping buffer; a value that does
    // not convert is kept as the empty password. The one replaced is wiped.
    void SetPassword(const SecureWString& password, const std::string& holder = {});
    // A copy of the password for the caller to own (and wipe), whoever holds it.
    SecureWString GetPassword() const;
    // The password when `holder` holds it or nobody does; empty when another tile holds it.
    SecureWString GetPasswordFor(const std::string& holder) const;
    // The new password of a password change in progress or just made; empty otherwise. Its
    // holder is the tile whose change request carried it.
    void SetNewPassword(const SecureWString& password, const std::string& holder = {});
    SecureWString GetNewPassword() const;
    // The new password when `holder` holds it or nobody does; empty otherwise.
    SecureWString GetNewPasswordFor(const std::string& holder) const;
    // Clears (wipes) each of the two passwords that `holder` holds or nobody does; those of
    // another tile stay.
    void ForgetPasswordsOf(const std::string& holder);

    // ---- Last user ----------------------------------------------------------------------------
    // Set by the user cache on the user it identifies as the last one who logged on.
    bool isLastUser() const noexcept { return isLastUser_.load(); }
    void setLastUser(bool isLastUser) noexcept { isLastUser_.store(isLastUser); }

    // Writes, when the log level reaches `level`, the one line
    // "User: {sid: '..', name: '..', upn: '..', domain: {flat name: '..', dns name: '..',
    // is local: false}, is last user: true}". No password ever appears in it.
    void Dump(int level) const;

    // ---- Login-flow status ----------------------------------------------------------------------
    // Replaces the cached status. The resolver calls it while it holds its own mutex.
    void setLoginFlowStatus(LoginFlow::LoginFlowStatus status);
    // A full copy of the cached status (capabilities included), or nothing.
    std::optional<LoginFlow::LoginFlowStatus> getLoginFlowStatus() const;
    // True exactly when a status is cached and the system uptime in whole seconds is below its
    // expiry: the second of expiry itself counts as expired.
    bool isLoginFlowStatusValid() const;
    // Drops the cached status, if any.
    void resetLoginFlowStatus();

    std::string name;  // the account name without domain; may be empty
    std::string upn;   // the user principal name; may be empty
    std::string sid;   // the account SID in string form; empty when no source knew it
    domain::Domain domain;

private:
    mutable std::mutex passwordMutex_;  // guards the two passwords and their holders
    SecureBuffer password_;             // UTF-8
    std::string passwordHolder_;        // empty: handed in for the user
    SecureWString newPassword_;
    std::string newPasswordHolder_;
    std::atomic<bool> isLastUser_{false};

    mutable std::mutex statusMutex_;  // guards status_ alone
    std::optional<LoginFlow::LoginFlowStatus> status_;
};

}  // namespace nc
