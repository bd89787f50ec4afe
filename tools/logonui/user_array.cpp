/*
 * Plays the host's side of a credential provider's user list: it gathers the accounts of the
 * simulated machine, wraps each in a COM object and serves them through the array. An entry holds
 * a reference to its array and goes back to it for the call log and the injected failures, so it
 * must not outlive the array that owns it. Apart from AddRef and Release, the COM methods settle
 * their result first and record it last, so refused calls are logged too. Reference counts start
 * at one for the host and free nothing; the release check reads what remains beyond that one.
 */
#include "tools/logonui/user_array.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "platform/shlwapi.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/text.h"

namespace qvlogonui {
namespace {

// Hands `text` out as LogonUI does: a SHStrDupW copy the caller frees with CoTaskMemFree.
HRESULT handOut(const std::string& text, LPWSTR* destination)
{
    const std::u16string wide = qvplatform::toWide(text);
    // SHStrDupW's own HRESULT goes back to the caller, so a failed allocation shows up as the
    // result of the COM method.
    return SHStrDupW(wide.c_str(), destination);
}

// Both halves must match: properties of one set share the fmtid and differ in the pid alone.
bool sameKey(REFPROPERTYKEY a, REFPROPERTYKEY b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

}  // namespace

std::vector<LogonUser> machineUsers(const std::vector<LogonUser>& domainAccounts)
{
    std::vector<LogonUser> users;
    const std::string computer = qvsim::computerName();
    // An enabled account "demo" on computer "QV-WKS01" becomes "QV-WKS01\demo". The provider id is
    // not given here, so local users take the default from LogonUser, while domain accounts keep
    // whatever id they came with.
    for (const auto& account : qvsim::localAccounts())
        if (account.enabled) users.push_back({computer + "\\" + account.name, account.sid});
    users.insert(users.end(), domainAccounts.begin(), domainAccounts.end());
    return users;
}

// ---- CredentialProviderUser ---------------------------------------------------------------------

CredentialProviderUser::CredentialProviderUser(UserArray& array, DWORD index, LogonUser user)
    : array_(array), index_(index), name_("user " + std::to_string(index)), user_(std::move(user))
{
}

// The reference count goes up only when an interface is handed out; on a refusal the caller gets
// null and has nothing to release.
HRESULT CredentialProviderUser::QueryInterface(REFIID riid, void** ppvObject)
{
    HRESULT result = E_POINTER;
    if (ppvObject != nullptr) {
        const bool offered = riid == IID_IUnknown || riid == IID_ICredentialProviderUser;
        *ppvObject = offered ? static_cast<ICredentialProviderUser*>(this) : nullptr;
        if (offered) AddRef();
        result = offered ? S_OK : E_NOINTERFACE;
    }
    array_.log_.record(CallDirection::ToHost, name_, "QueryInterface", std::nullopt,
                       interfaceText(riid), result);
    return result;
}

// Both return the new count. Reaching zero destroys nothing, because the array's unique_ptr owns
// the entry; that keeps the count readable after the module's last Release.
ULONG CredentialProviderUser::AddRef() { return static_cast<ULONG>(++references_); }
ULONG CredentialProviderUser::Release() { return static_cast<ULONG>(--references_); }

HRESULT CredentialProviderUser::GetSid(LPWSTR* sid)
{
    HRESULT result = E_POINTER;
    // The output is cleared before anything can fail, so an injected failure leaves the caller a
    // null pointer rather than an old value.
    if (sid != nullptr) {
        *sid = nullptr;
        // failure() returns a copy and drops the array's lock, so neither the string copy nor the
        // log call runs under it.
        const auto failure = array_.failure("GetSid", index_);
        result = failure ? *failure : handOut(user_.sid, sid);
    }
    array_.log_.record(CallDirection::ToHost, name_, "GetSid", std::nullopt, {}, result);
    return result;
}

// Has no failure switch: a null pointer is the one way to make it fail.
HRESULT CredentialProviderUser::GetProviderID(GUID* providerID)
{
    HRESULT result = E_POINTER;
    if (providerID != nullptr) {
        *providerID = user_.providerId;
        result = S_OK;
    }
    array_.log_.record(CallDirection::ToHost, name_, "GetProviderID", std::nullopt, {}, result);
    return result;
}

HRESULT CredentialProviderUser::GetStringValue(REFPROPERTYKEY key, LPWSTR* stringValue)
{
    HRESULT result = E_POINTER;
    if (stringValue != nullptr) {
        *stringValue = nullptr;
        // An injected failure comes before the key check, so while it is set, a key that would
        // otherwise give E_INVALIDARG gets the injected code too.
        if (const auto failure = array_.failure("GetStringValue", index_))
            result = *failure;
        else if (sameKey(key, PKEY_Identity_QualifiedUserName))
            result = handOut(user_.qualifiedName, stringValue);
        else
            result = E_INVALIDARG;
    }
    array_.log_.record(CallDirection::ToHost, name_, "GetStringValue", std::nullopt,
                       guidText(key.fmtid) + " " + std::to_string(key.pid), result);
    return result;
}

HRESULT CredentialProviderUser::GetValue(REFPROPERTYKEY key, PROPVARIANT* value)
{
    const HRESULT result = value == nullptr ? E_POINTER : E_NOTIMPL;
    // The requested key is logged although no value is given, so the log shows which properties
    // the module asked for.
    array_.log_.record(CallDirection::ToHost, name_, "GetValue", std::nullopt,
                       guidText(key.fmtid) + " " + std::to_string(key.pid), result);
    return result;
}

// ---- UserArray ----------------------------------------------------------------------------------

UserArray::UserArray(CallLog& log, std::vector<LogonUser> users) : log_(log)
{
    users_.reserve(users.size());
    for (auto& user : users) {
        // The size before the push is the position the entry is about to take: 0 for the first, 1
        // for the second. Failure lookups by an entry depend on this index being the one GetAt
        // uses.
        const auto index = static_cast<DWORD>(users_.size());
        users_.push_back(std::make_unique<CredentialProviderUser>(*this, index, std::move(user)));
    }
}

UserArray::~UserArray() = default;

HRESULT UserArray::QueryInterface(REFIID riid, void** ppvObject)
{
    HRESULT result = E_POINTER;
    if (ppvObject != nullptr) {
        const bool offered = riid == IID_IUnknown || riid == IID_ICredentialProviderUserArray;
        *ppvObject = offered ? static_cast<ICredentialProviderUserArray*>(this) : nullptr;
        if (offered) AddRef();
        result = offered ? S_OK : E_NOINTERFACE;
    }
    log_.record(CallDirection::ToHost, "user array", "QueryInterface", std::nullopt,
                interfaceText(riid), result);
    return result;
}

ULONG UserArray::AddRef() { return static_cast<ULONG>(++references_); }
ULONG UserArray::Release() { return static_cast<ULONG>(--references_); }

HRESULT UserArray::SetProviderFilter(REFGUID guidProviderToFilterTo)
{
    {
        // The lock covers the assignment alone and is gone before the log call. The filter is just
        // kept for providerFilter(); GetCount and GetAt do not consult it.
        std::lock_guard lock(mutex_);
        providerFilter_ = guidProviderToFilterTo;
    }
    log_.record(CallDirection::ToHost, "user array", "SetProviderFilter", std::nullopt,
                guidText(guidProviderToFilterTo), S_OK);
    return S_OK;
}

HRESULT UserArray::GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options)
{
    HRESULT result = E_POINTER;
    if (options != nullptr) {
        *options = CPAO_NONE;
        result = S_OK;
    }
    log_.record(CallDirection::ToHost, "user array", "GetAccountOptions", std::nullopt, {},
                result);
    return result;
}

HRESULT UserArray::GetCount(DWORD* userCount)
{
    HRESULT result = E_POINTER;
    if (userCount != nullptr) {
        *userCount = 0;
        // GetCount concerns no single entry, so index 0 fills that half of the lookup key, as it
        // does in failGetCount. On an injected failure the count stays 0.
        const auto failure = this->failure("GetCount", 0);
        if (!failure) *userCount = static_cast<DWORD>(users_.size());
        result = failure.value_or(S_OK);
    }
    log_.record(CallDirection::ToHost, "user array", "GetCount", std::nullopt, {}, result);
    return result;
}

HRESULT UserArray::GetAt(DWORD userIndex, ICredentialProviderUser** user)
{
    HRESULT result = E_POINTER;
    if (user != nullptr) {
        *user = nullptr;
        // The injected failure is looked up before the range check, so a test can also choose the
        // code for an index beyond the end. users_ needs no lock here, since it is filled in the
        // constructor and not changed afterwards.
        if (const auto failure = this->failure("GetAt", userIndex)) {
            result = *failure;
        } else if (userIndex >= users_.size()) {
            result = E_INVALIDARG;
        } else {
            // This reference belongs to the caller, who must give it back with Release; otherwise
            // the entry appears in releaseReport().
            users_[userIndex]->AddRef();
            *user = users_[userIndex].get();
            result = S_OK;
        }
    }
    log_.record(CallDirection::ToHost, "user array", "GetAt", std::nullopt,
                "index " + std::to_string(userIndex), result);
    return result;
}

void UserArray::failGetCount(HRESULT result)
{
    std::lock_guard lock(mutex_);
    // Setting a switch again replaces its code. The method name must be spelled exactly as in the
    // failure() call that looks it up, or the switch has no effect.
    failures_[{"GetCount", 0}] = result;
}

void UserArray::failGetAt(DWORD index, HRESULT result)
{
    std::lock_guard lock(mutex_);
    failures_[{"GetAt", index}] = result;
}

void UserArray::failGetSid(DWORD index, HRESULT result)
{
    std::lock_guard lock(mutex_);
    failures_[{"GetSid", index}] = result;
}

void UserArray::failGetStringValue(DWORD index, HRESULT result)
{
    std::lock_guard lock(mutex_);
    failures_[{"GetStringValue", index}] = result;
}

void UserArray::clearFailures()
{
    std::lock_guard lock(mutex_);
    // Drops the switches of all methods and indexes at once; the provider filter stays.
    failures_.clear();
}

std::optional<HRESULT> UserArray::failure(const std::string& method, DWORD index) const
{
    std::lock_guard lock(mutex_);
    const auto it = failures_.find({method, index});
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

std::optional<GUID> UserArray::providerFilter() const
{
    std::lock_guard lock(mutex_);
    return providerFilter_;
}

long UserArray::referencesNotReleased() const
{
    // A reference given back twice is as much a fault as one kept: neither may cancel the other.
    long held = std::labs(referencesHeldByModule());
    // Absolute values are added per object: an array released once too often (-1) and a user still
    // held once (+1) give 2, not 0.
    for (const auto& user : users_) held += std::labs(user->referencesHeldByModule());
    return held;
}

std::string UserArray::releaseReport() const
{
    std::ostringstream report;
    if (const long held = referencesHeldByModule(); held != 0)
        report << "user array: " << held << " references\n";
    for (std::size_t i = 0; i < users_.size(); ++i)
        if (const long held = users_[i]->referencesHeldByModule(); held != 0)
            report << "user " << i << " " << users_[i]->user().qualifiedName << ": " << held
                   << " references\n";
    const std::string text = report.str();
    return text.empty() ? "every user released" : text;
}

}  // namespace qvlogonui
