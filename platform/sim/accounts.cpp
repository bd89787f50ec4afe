// The simulated machine's local accounts and the record of logons against them.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/advapi32.h"
#include "platform/sim/accounts.h"
#include "platform/sim/accounts_state.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

// The password is wiped when the account goes.
struct Account {
    std::string name;
    std::u16string password;
    std::uint32_t rid = 0;
    bool enabled = true;
    PasswordState state = PasswordState::Normal;

    Account() = default;
    // Copying is forbidden so that no second copy of the password arises through the record; the
    // map holds accounts by unique_ptr instead.
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
    ~Account() { wipe(password); }
};

// Account names compare by their ASCII upper-case forms.
std::u16string key(const std::u16string& name) { return upperCase(name); }

// The state behind every function here. Each of them takes the mutex for its whole access and
// returns copies, so no reference to an account leaves the lock.
struct Accounts {
    std::mutex mutex;  // guards everything below
    // The key is the upper-case name, while Account::name keeps the spelling given when the
    // account was added.
    std::map<std::u16string, std::unique_ptr<Account>> byName;
    std::vector<LogonAttempt> attempts;
};

Accounts& accounts()
{
    // Built on first use, so it is ready even for callers that run during static initialisation.
    static Accounts state;
    return state;
}

const ResetHook resetAccounts([] {
    Accounts& a = accounts();
    std::lock_guard lock(a.mutex);
    a.byName.clear();
    a.attempts.clear();
});

// Worked out on each call rather than stored, so it follows the current computer SID. An account
// with rid 1001 gets that SID followed by "-1001".
std::string sidOf(const Account& account)
{
    return qvsim::computerSid() + "-" + std::to_string(account.rid);
}

}  // namespace

bool samePassword(const std::u16string& a, const std::u16string& b) noexcept
{
    if (a.size() != b.size()) return false;
    char16_t difference = 0;
    // Differing bits collect in difference: 'a' against 'b' leaves 3, and later equal units cannot
    // clear it. Without an early exit the time taken does not tell where the first difference
    // lies; a difference in length does return at once.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<char16_t>(a[i] ^ b[i]);
    return difference == 0;
}

PasswordCheck checkLocalPassword(const std::u16string& userName, const std::u16string* password)
{
    Accounts& a = accounts();
    std::lock_guard lock(a.mutex);
    const auto it = a.byName.find(key(userName));
    // A default PasswordCheck already carries the verdict NoSuchUser and an empty SID.
    if (it == a.byName.end()) return {};
    const Account& account = *it->second;
    PasswordCheck check{PasswordVerdict::Accepted, account.state, sidOf(account)};
    // The password is judged first, so a wrong one on a disabled account gives WrongPassword.
    // State and SID are filled in for every verdict reached here, so callers must look at the
    // verdict before using them.
    if (password != nullptr && !samePassword(account.password, *password))
        check.verdict = PasswordVerdict::WrongPassword;
    else if (!account.enabled)
        check.verdict = PasswordVerdict::Disabled;
    return check;
}

// Does not look at enabled, so a disabled account's password can be changed and the account stays
// disabled.
PasswordVerdict changeLocalPassword(const std::u16string& userName,
                                    const std::u16string& oldPassword,
                                    const std::u16string& newPassword)
{
    Accounts& a = accounts();
    std::lock_guard lock(a.mutex);
    const auto it = a.byName.find(key(userName));
    if (it == a.byName.end()) return PasswordVerdict::NoSuchUser;
    Account& account = *it->second;
    if (!samePassword(account.password, oldPassword)) return PasswordVerdict::WrongPassword;
    // The old text is wiped before the assignment, which may free the old buffer or, for a shorter
    // password, leave the old tail in it.
    wipe(account.password);
    account.password = newPassword;
    account.state = PasswordState::Normal;
    return PasswordVerdict::Accepted;
}

void recordLogon(LogonAttempt attempt)
{
    Accounts& a = accounts();
    std::lock_guard lock(a.mutex);
    a.attempts.push_back(std::move(attempt));
}

std::optional<LocalAccountIdentity> findLocalAccount(const std::string& name)
{
    Accounts& a = accounts();
    std::lock_guard lock(a.mutex);
    const auto it = a.byName.find(key(qvplatform::toWide(name)));
    if (it == a.byName.end()) return std::nullopt;
    return LocalAccountIdentity{it->second->name, sidOf(*it->second)};
}

// The map is ordered by name, so a SID is found by building and comparing each account's own.
// Letter case is ignored, so "s-1-5-..." matches as well.
std::optional<LocalAccountIdentity> findLocalAccountBySid(const std::string& sid)
{
    const std::u16string wanted = qvplatform::toWide(sid);
    Accounts& a = accounts();
    std::lock_guard lock(a.mutex);
    for (const auto& [name, account] : a.byName) {
        std::string own = sidOf(*account);
        if (sameTextIgnoringCase(qvplatform::toWide(own), wanted))
            return LocalAccountIdentity{account->name, std::move(own)};
    }
    return std::nullopt;
}

void wipe(std::u16string& password) noexcept
{
    // Writing through a volatile pointer keeps the stores, which could otherwise be dropped as
    // dead just before the buffer is freed. The string keeps its length and holds zeros.
    volatile char16_t* units = password.data();
    for (std::size_t i = 0; i < password.size(); ++i) units[i] = 0;
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::accounts;

std::string addLocalAccount(const LocalAccount& account)
{
    if (account.name.empty()) throw std::invalid_argument("qvsim: an account needs a name");
    auto record = std::make_unique<detail::Account>();
    record->name = account.name;
    record->password = qvplatform::toWide(account.password);
    record->enabled = account.enabled;
    record->state = account.passwordState;
    const std::u16string name = detail::key(qvplatform::toWide(account.name));

    auto& a = accounts();
    std::lock_guard lock(a.mutex);
    record->rid = account.rid;
    // An explicit rid is taken as given. With 0, replacing an account keeps its rid, so its SID
    // survives the replacement.
    if (const auto same = a.byName.find(name); record->rid == 0 && same != a.byName.end())
        record->rid = same->second->rid;
    if (record->rid == 0) {
        std::set<std::uint32_t> used;
        for (const auto& [other, existing] : a.byName)
            if (other != name) used.insert(existing->rid);
        // Takes the lowest free id: after accounts got 1001 and 1002 and the first was removed,
        // the next new account gets 1001 again.
        record->rid = 1001;
        while (used.count(record->rid) != 0) ++record->rid;
    }
    // The SID has to be built first, because record is null after the move below.
    const std::string sid = detail::sidOf(*record);
    // Assigning over an existing entry destroys the replaced account, and its destructor wipes the
    // old password.
    a.byName[name] = std::move(record);
    return sid;
}

bool removeLocalAccount(const std::string& name)
{
    auto& a = accounts();
    std::lock_guard lock(a.mutex);
    return a.byName.erase(detail::key(qvplatform::toWide(name))) != 0;
}

// Unlike findLocalAccount, reports an unknown name as an empty string.
std::string localAccountSid(const std::string& name)
{
    auto& a = accounts();
    std::lock_guard lock(a.mutex);
    const auto it = a.byName.find(detail::key(qvplatform::toWide(name)));
    return it == a.byName.end() ? std::string() : detail::sidOf(*it->second);
}

std::vector<LocalAccountListing> localAccounts()
{
    auto& a = accounts();
    std::lock_guard lock(a.mutex);
    std::vector<LocalAccountListing> listing;
    listing.reserve(a.byName.size());
    for (const auto& [key, account] : a.byName)
        listing.push_back({account->name, detail::sidOf(*account), account->enabled});
    return listing;
}

std::vector<LogonAttempt> logonAttempts()
{
    auto& a = accounts();
    std::lock_guard lock(a.mutex);
    return a.attempts;
}

void clearLogonAttempts()
{
    auto& a = accounts();
    std::lock_guard lock(a.mutex);
    a.attempts.clear();
}

}  // namespace qvsim
