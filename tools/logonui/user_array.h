// The users LogonUI shows, as it hands them to a provider through SetUserArray: the user array
// (ICredentialProviderUserArray) and its users (ICredentialProviderUser). Every call the module
// makes on them is recorded in the session's call log.
//
// The host owns the array and its users; AddRef and Release only count, so that the host can
// tell at the end whether the module gave back every reference it took, to the array and to each
// user it got from GetAt. Every string handed out is a copy made with SHStrDupW, which the caller
// frees with CoTaskMemFree.
//
// Tests can make GetCount, GetAt of one index, and GetSid or GetStringValue of one entry fail
// with an HRESULT of their choice. The array is thread-safe: the module may read it from any of
// its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentialprovider.h"
#include "tools/logonui/call_log.h"

namespace qvlogonui {

// The provider id LogonUI gives its users: the system's password provider,
// {60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}.
inline constexpr GUID CLSID_SystemPasswordProvider = {
    0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};

// One user of the array.
struct LogonUser {
    std::string qualifiedName;  // "QV-WKS01\demo", "CORP\jdoe" (UTF-8)
    std::string sid;            // its SID text
    GUID providerId = CLSID_SystemPasswordProvider;
};

// The users LogonUI lists on the simulated machine: every enabled local account, as
// "<computer name>\<name>" with its SID, then `domainAccounts` as given.
std::vector<LogonUser> machineUsers(const std::vector<LogonUser>& domainAccounts = {});

class UserArray;

// One entry of the array.
class CredentialProviderUser final : public ICredentialProviderUser {
public:
    CredentialProviderUser(UserArray& array, DWORD index, LogonUser user);

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // The SID text.
    HRESULT GetSid(LPWSTR* sid) override;
    HRESULT GetProviderID(GUID* providerID) override;
    // PKEY_Identity_QualifiedUserName gives the qualified name; any other key E_INVALIDARG.
    HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* stringValue) override;
    // The stand-in has no property variants: E_NOTIMPL (E_POINTER for a null value).
    HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override;

    const LogonUser& user() const { return user_; }
    long referencesHeldByModule() const { return references_.load() - 1; }

private:
    UserArray& array_;
    const DWORD index_;
    const std::string name_;  // "user 0" in the call log
    const LogonUser user_;
    std::atomic<long> references_{1};  // the host's own
};

class UserArray final : public ICredentialProviderUserArray {
public:
    UserArray(CallLog& log, std::vector<LogonUser> users);
    ~UserArray();
    UserArray(const UserArray&) = delete;
    UserArray& operator=(const UserArray&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Recorded; S_OK.
    HRESULT SetProviderFilter(REFGUID guidProviderToFilterTo) override;
    // CPAO_NONE: the users are listed, with the other-user tile.
    HRESULT GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options) override;
    HRESULT GetCount(DWORD* userCount) override;
    // The entry with one reference more; E_INVALIDARG for an index beyond the end.
    HRESULT GetAt(DWORD userIndex, ICredentialProviderUser** user) override;

    // ---- Failure switches (until cleared) -------------------------------------------------------
    void failGetCount(HRESULT result);
    void failGetAt(DWORD index, HRESULT result);
    void failGetSid(DWORD index, HRESULT result);
    void failGetStringValue(DWORD index, HRESULT result);
    void clearFailures();

    // ---- Release check --------------------------------------------------------------------------
    long referencesHeldByModule() const { return references_.load() - 1; }
    // References the module holds on the array and on its users, or gave back once too often;
    // 0 when every reference it took went back exactly once.
    long referencesNotReleased() const;
    // "every user released", or one line per object still held ("user 1 CORP\jdoe: 2
    // references").
    std::string releaseReport() const;

    std::size_t size() const { return users_.size(); }
    const CredentialProviderUser& at(std::size_t index) const { return *users_.at(index); }
    // The filter the module set, if any.
    std::optional<GUID> providerFilter() const;

private:
    friend class CredentialProviderUser;
    // The injected failure of `method` for entry `index`, if any.
    std::optional<HRESULT> failure(const std::string& method, DWORD index) const;

    CallLog& log_;
    std::vector<std::unique_ptr<CredentialProviderUser>> users_;
    std::atomic<long> references_{1};  // the host's own
    mutable std::mutex mutex_;         // guards the two below
    std::map<std::pair<std::string, DWORD>, HRESULT> failures_;
    std::optional<GUID> providerFilter_;
};

}  // namespace qvlogonui
