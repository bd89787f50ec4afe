// The simulated machine's trusted domains, domain and Azure AD accounts, local group memberships
// and computer account, and the lookups the stand-in's functions make over them.
#include "platform/sim/domain_accounts.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/sim/accounts_state.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts_state.h"
#include "platform/sim/domain_state.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

// Callers test a domain against this with ==, so only this exact spelling selects the Azure AD
// accounts; other domain names go through same() and ignore ASCII case.
constexpr const char* kAzureAdDomain = "AzureAD";

// Names compare by their ASCII upper-case forms.
std::string key(const std::string& name)
{
    // upperCase works on UTF-16, hence the round trip. "Corp" and "CORP" both give "CORP", so the
    // result also serves as the key of the maps below.
    return qvplatform::toUtf8(upperCase(qvplatform::toWide(name)));
}

bool same(const std::string& a, const std::string& b) { return key(a) == key(b); }

// What a logon checks of a domain or Azure AD account, kept apart from the account's names; the
// password is wiped when it goes.
struct Credentials {
    std::u16string password;
    PasswordState state = PasswordState::Normal;
    bool enabled = true;

    Credentials() = default;
    // Copying is deleted so that a password stays in one record, whose destructor wipes it. This
    // also rules out moving, which is why the map of credentials holds unique_ptr.
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() { wipe(password); }
};

// Clears a UTF-8 password in place before its text is dropped.
void wipeText(std::string& text) noexcept
{
    // The writes go through a volatile pointer because the text is dropped right afterwards, and
    // ordinary stores to it could be optimized away.
    volatile char* units = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) units[i] = 0;
    text.clear();
}

// One mutex covers the whole state and is not recursive: a function that locks it must not call
// another one that locks it too. Helpers that take a DirectoryState rely on the caller's lock.
// knownDomains calls domainJoinState under this lock, which takes the domain state's own mutex, so
// the order is this mutex first and that one second.
struct DirectoryState {
    std::mutex mutex;  // guards everything below
    std::vector<TrustedDomain> trusted;
    std::map<std::string, std::uint32_t> unreachable;  // by either name's key
    std::vector<DomainAccount> domainAccounts;
    std::vector<AzureAdAccount> azureAccounts;
    std::map<std::string, std::vector<std::string>> localGroups;  // by the account name's key
    // Accounts and passwords are joined only through the SID, so two accounts added with the same
    // SID share one record, the one added last.
    std::map<std::string, std::unique_ptr<Credentials>> credentials;  // by the SID's key
    ComputerAccount computer;
    std::set<HANDLE> bindings;
    std::set<const void*> nameResults;
    // Advanced before each use, so the first binding is 0x5d010. A reset does not rewind it, so a
    // new binding cannot equal one that is still open from before the reset.
    std::uintptr_t nextBinding = 0x5d000;

    // Leaves out the bindings, the name results and the binding counter. Clearing the credentials
    // destroys each record and so wipes its password.
    void reset()
    {
        trusted.clear();
        unreachable.clear();
        domainAccounts.clear();
        azureAccounts.clear();
        localGroups.clear();
        credentials.clear();
        computer = {};
    }
};

DirectoryState& state()
{
    // Built on first use, so it exists whenever another file's static initialization or the reset
    // hook below asks for it.
    static DirectoryState directory;
    return directory;
}

// Live bindings and results stay across a reset: their holders still close them.
const ResetHook resetDirectory([] {
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    d.reset();
});

void requireSid(const std::string& sid)
{
    if (!parseSid(sid)) throw std::invalid_argument("qvsim: \"" + sid + "\" is not a SID");
}

// Every domain the machine knows; the caller holds the mutex.
std::vector<KnownDomain> knownDomains(const DirectoryState& d)
{
    // The computer's own domain comes first, then the trusted ones in the order they were added.
    // findDomainLocked takes the first match, so the own domain wins over a trusted one of the
    // same name.
    std::vector<KnownDomain> domains;
    const DomainJoinState join = domainJoinState();
    if (join.status == NetSetupDomainName) domains.push_back({join.name, join.dnsName, 0});
    for (const auto& trusted : d.trusted) domains.push_back({trusted.flatName, trusted.dnsName, 0});
    for (auto& domain : domains) {
        // An error recorded under either name marks the domain. If the two names carry different
        // errors, the one under the DNS name is kept because it is looked at last.
        for (const auto* name : {&domain.flatName, &domain.dnsName})
            if (const auto it = d.unreachable.find(key(*name)); it != d.unreachable.end())
                domain.error = it->second;
    }
    return domains;
}

std::optional<KnownDomain> findDomainLocked(const DirectoryState& d, const std::string& name)
{
    for (auto& domain : knownDomains(d))
        if (same(domain.flatName, name) || same(domain.dnsName, name)) return domain;
    return std::nullopt;
}

FoundAccount found(const DirectoryState& d, const DomainAccount& account)
{
    // Starts from the account as it was added. If its domain is not known, that domain text stays,
    // the error stays 0 and a missing UPN stays empty.
    FoundAccount result{AccountKind::kDomain, account.domain, account.name, account.upn,
                        account.sid, account.dn, 0};
    const auto domain = findDomainLocked(d, account.domain);
    if (domain) {
        result.domain = domain->flatName;
        result.domainError = domain->error;
        if (result.upn.empty()) result.upn = account.name + "@" + domain->dnsName;
    }
    return result;
}

FoundAccount found(const AzureAdAccount& account)
{
    return {AccountKind::kAzureAd, kAzureAdDomain, account.shortName, account.upn, account.sid,
            "", 0};
}

std::optional<FoundAccount> localAccount(const std::string& name)
{
    // Uses the local accounts and the computer name, not the directory state, so findAccountByName
    // calls it before taking the directory mutex.
    const auto local = findLocalAccount(name);
    if (!local) return std::nullopt;
    return FoundAccount{AccountKind::kLocal, qvplatform::toUtf8(computerName()), local->name, "",
                        local->sid, "", 0};
}

bool isThisComputer(const std::string& domain)
{
    return domain == "." || same(domain, qvplatform::toUtf8(computerName()));
}

// A domain account of the domain `domainName` (either of its names) called `name`.
std::optional<FoundAccount> domainAccount(const DirectoryState& d, const std::string& domainName,
                                          const std::string& name)
{
    // Turns a flat or DNS name into the known domain first. Accounts of a domain that is neither
    // joined nor trusted are therefore not found here, even though they were added.
    const auto domain = findDomainLocked(d, domainName);
    if (!domain) return std::nullopt;
    for (const auto& account : d.domainAccounts)
        if (same(account.domain, domain->flatName) && same(account.name, name))
            return found(d, account);
    return std::nullopt;
}

void keepCredentials(DirectoryState& d, const std::string& sid, std::string& password,
                     PasswordState state, bool enabled)
{
    // A record already kept under this SID is replaced, and its destructor wipes the old password.
    // The caller's string is wiped only after it has been converted, so the account that goes into
    // the list carries an empty password.
    auto record = std::make_unique<Credentials>();
    record->password = qvplatform::toWide(password);
    record->state = state;
    record->enabled = enabled;
    wipeText(password);
    d.credentials[key(sid)] = std::move(record);
}

// The account a logon names (see checkDirectoryPassword); the caller holds the mutex.
std::optional<FoundAccount> logonAccount(const DirectoryState& d, const std::string& domain,
                                         const std::string& userName)
{
    const bool upnForm = userName.find('@') != std::string::npos;
    if (domain == kAzureAdDomain) {
        // The UPN is compared in either case, the short name only when the user name has no '@'.
        for (const auto& account : d.azureAccounts)
            if (same(account.upn, userName) || (!upnForm && same(account.shortName, userName)))
                return found(account);
        return std::nullopt;
    }
    if (upnForm && domain.empty()) {
        for (const auto& account : d.domainAccounts) {
            FoundAccount candidate = found(d, account);
            if (same(candidate.upn, userName)) return candidate;
        }
        for (const auto& account : d.azureAccounts)
            if (same(account.upn, userName)) return found(account);
        return std::nullopt;
    }
    if (domain.empty()) return std::nullopt;
    // With both a domain and a UPN the two must agree: found has already turned the account's
    // domain into its flat name, so it can be compared with that of the known domain.
    if (upnForm) {
        const auto known = findDomainLocked(d, domain);
        if (!known) return std::nullopt;
        for (const auto& account : d.domainAccounts) {
            FoundAccount candidate = found(d, account);
            if (same(candidate.domain, known->flatName) && same(candidate.upn, userName))
                return candidate;
        }
        return std::nullopt;
    }
    return domainAccount(d, domain, userName);
}

PasswordCheck checkFound(const DirectoryState& d, const FoundAccount& account,
                         const std::u16string* password)
{
    // An account without credentials gives the same default result as an account that does not
    // exist.
    const auto it = d.credentials.find(key(account.sid));
    if (it == d.credentials.end()) return {};
    const Credentials& credentials = *it->second;
    PasswordCheck check{PasswordVerdict::Accepted, credentials.state, account.sid};
    // A null password skips the comparison but still reports the state and a disabled account. The
    // password is judged first, so a wrong one on a disabled account answers WrongPassword, not
    // Disabled.
    if (password != nullptr && !samePassword(credentials.password, *password))
        check.verdict = PasswordVerdict::WrongPassword;
    else if (!credentials.enabled)
        check.verdict = PasswordVerdict::Disabled;
    return check;
}

}  // namespace

PasswordCheck checkDirectoryPassword(const std::string& domain, const std::string& userName,
                                     const std::u16string* password)
{
    DirectoryState& d = state();
    // Held across both steps, so the account and its credentials come from the same moment.
    std::lock_guard lock(d.mutex);
    const auto account = logonAccount(d, domain, userName);
    return account ? checkFound(d, *account, password) : PasswordCheck{};
}

PasswordVerdict changeDirectoryPassword(const std::string& domain, const std::string& userName,
                                        const std::u16string& oldPassword,
                                        const std::u16string& newPassword)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    const auto account = logonAccount(d, domain, userName);
    if (!account) return PasswordVerdict::NoSuchUser;
    const auto it = d.credentials.find(key(account->sid));
    if (it == d.credentials.end()) return PasswordVerdict::NoSuchUser;
    Credentials& credentials = *it->second;
    // Nothing has been changed up to here, so a wrong old password leaves the record as it was.
    if (!samePassword(credentials.password, oldPassword)) return PasswordVerdict::WrongPassword;
    // Wiped before the assignment, which may release the old buffer or leave the tail of a longer
    // password in it.
    wipe(credentials.password);
    credentials.password = newPassword;
    // Any state that was set on the old password, as reported by checkFound, ends with the change.
    credentials.state = PasswordState::Normal;
    return PasswordVerdict::Accepted;
}

PasswordCheck checkDirectoryAccountByUpn(const std::string& upn)
{
    // With an empty domain logonAccount accepts only UPNs, so a text without '@' finds no account.
    // The null password asks for the account's state without a logon.
    return checkDirectoryPassword("", upn, nullptr);
}

std::uint32_t unreachableLogonDomainError(const std::string& domain, const std::string& userName)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    // Azure AD has no entry among the known domains and counts as reachable. A result of 0 also
    // covers a domain or user that is not known, so it does not prove that the logon can go on.
    if (domain == kAzureAdDomain) return 0;
    if (!domain.empty()) {
        const auto known = findDomainLocked(d, domain);
        return known ? known->error : 0;
    }
    // Without a domain the error comes from the account that the UPN leads to; an Azure AD account
    // carries 0.
    const auto account = logonAccount(d, domain, userName);
    return account ? account->domainError : 0;
}

std::optional<KnownDomain> findDomain(const std::string& name)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    return findDomainLocked(d, name);
}

std::optional<FoundAccount> findAccountByName(const std::string& text)
{
    const auto slash = text.find('\\');
    if (slash == std::string::npos) {
        // This path searches the domain accounts only; an Azure AD account is found by name
        // through its "AzureAD\" prefix.
        if (text.find('@') != std::string::npos) return findDomainAccountByUpn(text);
        // A plain name means the local account first, and the account in the computer's own domain
        // only if there is no local one.
        if (auto local = localAccount(text)) return local;
        const DomainJoinState join = domainJoinState();
        if (join.status != NetSetupDomainName) return std::nullopt;
        DirectoryState& d = state();
        std::lock_guard lock(d.mutex);
        return domainAccount(d, join.name, text);
    }
    const std::string domain = text.substr(0, slash);
    const std::string name = text.substr(slash + 1);
    // "." and the computer's own name stand for the local accounts and are settled before any
    // domain is looked up.
    if (isThisComputer(domain)) return localAccount(name);
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    if (domain == kAzureAdDomain) {
        for (const auto& account : d.azureAccounts)
            if (same(account.upn, name)) return found(account);
        return std::nullopt;
    }
    return domainAccount(d, domain, name);
}

std::optional<FoundAccount> findAccountBySid(const std::string& sid)
{
    // Local accounts come first, then domain ones, then Azure AD ones. Unlike a search by name,
    // this also finds an account whose domain is not known.
    if (const auto local = findLocalAccountBySid(sid))
        return FoundAccount{AccountKind::kLocal, qvplatform::toUtf8(computerName()), local->name,
                            "", local->sid, "", 0};
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    for (const auto& account : d.domainAccounts)
        if (same(account.sid, sid)) return found(d, account);
    for (const auto& account : d.azureAccounts)
        if (same(account.sid, sid)) return found(account);
    return std::nullopt;
}

std::optional<FoundAccount> findDomainAccountBySam(const std::string& samName)
{
    // Only the "domain\name" form is accepted, and the domain must be a known one; local accounts
    // are not considered.
    const auto slash = samName.find('\\');
    if (slash == std::string::npos) return std::nullopt;
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    return domainAccount(d, samName.substr(0, slash), samName.substr(slash + 1));
}

std::optional<FoundAccount> findDomainAccountByUpn(const std::string& upn)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    for (const auto& account : d.domainAccounts) {
        FoundAccount candidate = found(d, account);
        if (same(candidate.upn, upn)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> localGroupsOf(const std::string& accountName)
{
    {
        // The lock ends with this block because findAccountByName below may take the same mutex.
        // Groups are kept under the name as it was given, so "ann" and "CORP\ann" are separate
        // entries.
        DirectoryState& d = state();
        std::lock_guard lock(d.mutex);
        if (const auto it = d.localGroups.find(key(accountName)); it != d.localGroups.end())
            return it->second;
    }
    // An empty list means an existing account with no recorded groups, and nothing means that no
    // such account exists.
    if (findAccountByName(accountName)) return std::vector<std::string>{};
    return std::nullopt;
}

HANDLE openDsBinding()
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    auto* binding = reinterpret_cast<HANDLE>(d.nextBinding += 0x10);
    d.bindings.insert(binding);
    return binding;
}

bool isDsBinding(HANDLE binding)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    return d.bindings.count(binding) != 0;
}

std::string ownDomainFlatName()
{
    const DomainJoinState join = domainJoinState();
    return join.status == NetSetupDomainName ? join.name : std::string();
}

bool closeDsBinding(HANDLE binding)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    // The handle is forgotten on the first close, so a second close of it returns false.
    return d.bindings.erase(binding) != 0;
}

void trackDsNameResult(const void* result)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    // Only the address is recorded; the memory stays with whoever allocated it.
    d.nameResults.insert(result);
}

bool releaseDsNameResult(const void* result)
{
    DirectoryState& d = state();
    std::lock_guard lock(d.mutex);
    // True exactly once for each tracked address. The caller learns from it whether the pointer
    // was a live result; nothing is freed here.
    return d.nameResults.erase(result) != 0;
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::state;

void addTrustedDomain(const TrustedDomain& domain)
{
    if (domain.flatName.empty() || domain.dnsName.empty())
        throw std::invalid_argument("qvsim: a trusted domain needs a flat name and a DNS name");
    auto& d = state();
    std::lock_guard lock(d.mutex);
    d.trusted.push_back(domain);
}

void setDomainUnreachable(const std::string& name, std::uint32_t error)
{
    auto& d = state();
    std::lock_guard lock(d.mutex);
    // A known domain is marked by both of its names, so that either name clears it.
    std::vector<std::string> names{name};
    // For a domain not known yet only the given name is marked, which takes effect if a domain
    // with that flat or DNS name is joined or trusted later.
    if (const auto domain = detail::findDomainLocked(d, name))
        names = {domain->flatName, domain->dnsName};
    for (const auto& each : names) {
        // Zero clears the mark. For "corp" with DNS name "corp.example", the keys "CORP" and
        // "CORP.EXAMPLE" are set or erased together.
        if (error == 0)
            d.unreachable.erase(detail::key(each));
        else
            d.unreachable[detail::key(each)] = error;
    }
}

void addDomainAccount(const DomainAccount& account)
{
    if (account.domain.empty() || account.name.empty())
        throw std::invalid_argument("qvsim: a domain account needs a domain and a name");
    // Checked before anything is stored, so a refused account leaves no credentials behind. The
    // domain itself may be added or joined later.
    detail::requireSid(account.sid);
    DomainAccount kept = account;
    auto& d = state();
    std::lock_guard lock(d.mutex);
    // Must run before the account is moved into the list: it takes the password out of this copy
    // and wipes it there.
    detail::keepCredentials(d, kept.sid, kept.password, kept.passwordState, kept.enabled);
    d.domainAccounts.push_back(std::move(kept));
}

void addAzureAdAccount(const AzureAdAccount& account)
{
    if (account.upn.empty() || account.shortName.empty())
        throw std::invalid_argument("qvsim: an Azure AD account needs a UPN and a short name");
    detail::requireSid(account.sid);
    AzureAdAccount kept = account;
    auto& d = state();
    std::lock_guard lock(d.mutex);
    detail::keepCredentials(d, kept.sid, kept.password, kept.passwordState, kept.enabled);
    d.azureAccounts.push_back(std::move(kept));
}

void setLocalGroups(const std::string& account, std::vector<std::string> groups)
{
    auto& d = state();
    std::lock_guard lock(d.mutex);
    // Replaces any earlier list for that name. The account need not exist, and localGroupsOf then
    // still returns these groups.
    d.localGroups[detail::key(account)] = std::move(groups);
}

void setComputerAccount(const ComputerAccount& account)
{
    auto& d = state();
    std::lock_guard lock(d.mutex);
    d.computer = account;
}

ComputerAccount computerAccount()
{
    auto& d = state();
    std::lock_guard lock(d.mutex);
    return d.computer;
}

std::string accountSid(const std::string& name)
{
    const auto account = detail::findAccountByName(name);
    // An empty string means that no account has this name.
    return account ? account->sid : std::string();
}

std::size_t liveDsBindings()
{
    auto& d = state();
    std::lock_guard lock(d.mutex);
    return d.bindings.size();
}

std::size_t liveDsNameResults()
{
    auto& d = state();
    std::lock_guard lock(d.mutex);
    return d.nameResults.size();
}

}  // namespace qvsim
