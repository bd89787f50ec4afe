// kestrov::User: the Windows user of a logon as the credential-provider layer makes it. It is
// built from a name and a domain, from a full name as typed, or from a SID, and completes its
// other names while it is built (windows_user_resolution.cpp): from the data store's user
// information table first, then the account lookups of Windows, then the directory's name
// translation, and on a computer joined to Azure AD only the logon cache in the registry. Only
// the user cache builds it, once per identity, and hands it out by shared pointer.
//
// Construction ends with a complete object or nc::UserCreationException. The identity is written
// before the object is shared and only read afterwards. The two storage caches (the last used
// second factor and the last used smart card) are read and filled by tiles, the provider and
// background tasks at once, so each sits in a slot of its own; the passwords, the last-user mark
// and the login-flow status keep the guards of nc::User. No lock is held while the data store or
// the directory is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "devices/smartcard/smart_card_info.h"
#include "platform/credentialprovider.h"
#include "runtime/shared_slot.h"
#include "user_records/capability/capability.h"
#include "user_records/user/user.h"

namespace kestrov {

class User : public nc::User {
public:
    // From an account name (or a UPN) and the domain name it was given with: "AzureAD", a DNS
    // name, "." or a flat name. A non-empty `sid` is kept and not looked up again.
    User(const std::string& name, const std::string& domainName, const std::string& sid);
    // A domain name given as a literal must not turn into the flag of the next constructor.
    User(const std::string& name, const char* domainName, const std::string& sid)
        : User(name, std::string(domainName), sid)
    {
    }
    // From a full name as typed ("CORP\jdoe", "jdoe@corp.example.com", "jdoe"). A name without
    // a domain takes the computer's domain with `useComputerDomain`, else the computer itself.
    User(const std::string& fullUserName, bool useComputerDomain, const std::string& sid);
    // From a SID alone; a SID that neither the data store nor Windows knows ends construction.
    explicit User(const std::string& sid);

    // On a computer joined to Azure AD only, an account of the flat domain "AzureAD" is known by
    // its user principal name (empty when it has none); every other account by its name.
    std::string getLogonName() const override;

    // ---- Per-user facts of the data store -------------------------------------------------------
    // The second factor the user used last (keyed by getLogonName), or nothing. A value once
    // found is kept for the life of the user; a miss is asked again at the next call. A data
    // store that cannot be opened raises its exception.
    std::optional<nc::Capability> GetLastUsedCapability();
    // The smart card the user logged on with last (keyed by GetUpn), likewise.
    std::optional<nc::smartcard::SmartCardInfo> GetLastUsedSmartCard();
    // Whether a non-empty protected password for biometric logon is stored for the user's SID.
    bool HasBiometricEnrolled() const;

    // The time the account's password expires, in seconds since 1970; 0 when not known. Computed
    // once, while the user is built.
    std::int64_t passwordExpiryDate() const noexcept { return passwordExpiry_; }

    // Whether `sid` is the text of a valid SID.
    static bool IsValidSidString(const std::string& sid);

    // ---- Lookups that need no user --------------------------------------------------------------
    // The SID of DOMAIN\name ("." is the computer): the user information table, else Windows.
    // Empty, with a log line, when neither knows it; never throws nc::Exception.
    static std::string GetUserSidByNameAndDomain(const std::string& name,
                                                 const std::string& domainName);
    // The SID of a UPN, likewise; Windows is asked for "AzureAD\<upn>" on a computer joined to
    // Azure AD only.
    static std::string GetUserSidByUpn(const std::string& upn);
    // (qualified name, SID) of a user LogonUI lists; a value it cannot give is empty. A null
    // user raises nc::InvalidArgument 1024.
    static std::pair<std::string, std::string> GetUserInfoFromCPUser(ICredentialProviderUser* user);

    // Windows' account lookups, raising the failed call's error (code 4096 + status).
    static std::string _getUserSidFromOS(const std::string& qualifiedName);
    // (referenced domain, account name) of the SID.
    static std::pair<std::string, std::string> _getUserNameAndDomainBySidFromOS(
        const std::string& sid);

    // Writes the user's row of the user information table (with the local account it is bound
    // to, empty for none) when its identity is complete; a failure is logged and passed over.
    void _storeUserInfo(const std::string& localBindAccountSid);

private:
    // Runs `resolve` and the steps that follow every resolution, turning every exception into
    // nc::UserCreationException.
    template <typename Resolve>
    void construct(Resolve&& resolve);

    void _initByNameAndDomain(const std::string& name, const std::string& domainName);
    void _initByName(const std::string& fullUserName, bool useComputerDomain);
    void _initBySid(const std::string& sid);
    // Fills the SID, when it is still empty, from the UPN or the name and flat domain.
    void _initSid();
    void _initUPNFormat();
    void _initAzureADFormats();
    void _initPaswordExpiryDate();

    nc::SharedSlot<nc::Capability> lastCapability_;
    nc::SharedSlot<nc::smartcard::SmartCardInfo> lastSmartCard_;
    std::int64_t passwordExpiry_ = 0;  // written only while the user is built
};

}  // namespace kestrov
