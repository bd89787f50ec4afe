/*
 * Finds or builds the one shared object for an account, whichever way the account is named. Each
 * look-up turns its input into a predicate and a set of constructor arguments, and
 * _getOrCreateUser searches users_ with the first and builds with the second. An alias is first
 * resolved to a SID, through the alias table or afresh, and then takes the same path. The
 * last-user look-up and LogonUI's list end there too, and afterwards set the last-user mark on the
 * shared object.
 */
#include "identity/user_cache/user_manager.h"

#include <cctype>
#include <optional>
#include <utility>

#include "directory/domain/domain.h"
#include "directory/domain/domain_join.h"
#include "identity/user_cache/user_matchers.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/sysinfo.h"
#include "runtime/tile_lock_check.h"
#include "storage/data_store.h"
#include "storage/preferences.h"
#include "storage/users_alias_mapping.h"
#include "user_records/user/user_name_format.h"

namespace nc::win {
namespace {

using UserPtr = std::shared_ptr<kestrov::User>;

bool equalsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    // The casts keep bytes above 127 from reaching std::tolower as negative values, for which its
    // behaviour is undefined.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool hasChar(const std::string& text, char c) { return text.find(c) != std::string::npos; }

// Compares the SID text exactly. An empty SID would match a cached user whose own SID is unknown,
// so the look-ups by name use this only for a non-empty one.
UserManager::Predicate bySid(std::string sid)
{
    return [sid = std::move(sid)](const UserPtr& user) { return user->sid == sid; };
}

// The SID of the last user who signed in here, as the preferences keep it; empty when none is
// stored or the preferences cannot be read.
std::string getLastKnownUserSidFromDB()
{
    try {
        return nc::Preferences().GetLastAuthenticatedUserSid();
    } catch (...) {
        nc::logging::debug("Unable to obtain last authenticated user from db");
        return {};
    }
}

// Gives a bare alias a domain part, so that "demo" is keyed in the alias table as an account of
// this machine's domain.
std::string qualifyWithMachineDomain(const std::string& alias)
{
    return nc::domain::GetMachineDomainName(true) + "\\" + alias;
}

// Gives an ICredentialProviderUser back to LogonUI at the end of a turn, however it ends.
struct ReleaseOnExit {
    // Stays null until GetAt fills it, so a turn that got no user releases nothing.
    ICredentialProviderUser* user = nullptr;
    ~ReleaseOnExit()
    {
        if (user != nullptr) user->Release();
    }
};

}  // namespace

UserManager& UserManager::getInstance()
{
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static UserManager instance;
    return instance;
}

// Runs the predicate with lookupMutex_ held, so a predicate must not call back into the manager:
// the mutex is not recursive. The returned pointer is a copy that shares ownership and stays valid
// after the lock is gone.
UserPtr UserManager::_findUser(const Predicate& predicate)
{
    std::lock_guard lock(lookupMutex_);
    // The set is ordered by address, so if several users match, the one returned does not depend
    // on which was added first.
    for (const UserPtr& user : users_)
        if (predicate(user)) return user;
    return nullptr;
}

// Takes lookupMutex_ itself, so a caller must not already hold it.
void UserManager::_addUser(UserPtr user)
{
    std::lock_guard lock(lookupMutex_);
    users_.insert(std::move(user));
}

template <typename... Args>
UserPtr UserManager::_getOrCreateUser(const Predicate& predicate, Args&&... args)
{
    // Before the cache answers: a user it does not hold is built with the directory's lookups.
    checkNoTileLockHeld("user lookup");
    if (UserPtr found = _findUser(predicate)) {
        found->Dump(nc::logging::DEBUG);
        return found;
    }
    // Another thread may have built the user since the first search.
    std::lock_guard creation(creationMutex_);
    // This second search must run under creationMutex_: two threads that both missed the first
    // time would otherwise each build an object for the same account, and state set on one would
    // not be seen on the other.
    if (UserPtr found = _findUser(predicate)) {
        found->Dump(nc::logging::DEBUG);
        return found;
    }
    // The forwarded arguments pick the constructor: one string is a SID; a string, a bool and a
    // string are a full name with its SID; three strings are name, domain and SID. If it throws,
    // _addUser is not reached.
    auto user = std::make_shared<kestrov::User>(std::forward<Args>(args)...);
    _addUser(user);
    return user;
}

UserPtr UserManager::getUserFromSid(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "sid=", sid);
    return _getOrCreateUser(bySid(sid), sid);
}

UserPtr UserManager::getUserFromName(const std::string& fullUserName, bool useComputerDomain,
                                     const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "full_username=", fullUserName, " sid=", sid);
    // With a SID given, a cached user is returned even if its name differs from fullUserName; the
    // name and useComputerDomain then count only when the user has to be built. The lambda keeps
    // its own copy of the name.
    UserManager::Predicate predicate = !sid.empty() ? bySid(sid) : [fullUserName](const UserPtr& user) {
        return MatchesFullUserName(*user, fullUserName);
    };
    return _getOrCreateUser(predicate, fullUserName, useComputerDomain, sid);
}

UserPtr UserManager::getUserFromNameAndDomain(const std::string& name, const std::string& domain,
                                              const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "name=", name, " domain=", domain, " sid=", sid);
    // Checked before the query is prepared, because preparing it may already ask the directory,
    // ahead of the same check in _getOrCreateUser.
    checkNoTileLockHeld("user lookup");
    UserManager::Predicate predicate;
    if (!sid.empty()) {
        predicate = bySid(sid);
    } else {
        // The SAM form of the candidate UPN does not depend on the cached user: found once here,
        // outside the lookup mutex, since it may ask the data store and the directory.
        predicate = [query = prepareNameAndDomainQuery(name, domain)](const UserPtr& user) {
            return MatchesNameAndDomain(*user, query);
        };
    }
    return _getOrCreateUser(predicate, name, domain, sid);
}

UserPtr UserManager::getUserFromUPN(const std::string& upn)
{
    QV_TRACE(nc::logging::DEBUG, "upn=", upn);
    UserManager::Predicate predicate = [upn](const UserPtr& user) { return user->upn == upn; };
    // A UPN goes through the full-name constructor, with useComputerDomain on and no SID to start
    // from.
    return _getOrCreateUser(predicate, upn, true, std::string());
}

UserPtr UserManager::getUserFromAlias(const std::string& alias)
{
    QV_TRACE(nc::logging::DEBUG, "user_alias=", alias);
    return _createInstanceFromUserAlias(alias);
}

// Works in three stages: the alias table, then a fresh SID resolution chosen by the form of the
// text, then saving the pair for the next call. The user object itself always comes from the cache
// look-ups, so an alias and a SID for one account lead to the same object.
UserPtr UserManager::_createInstanceFromUserAlias(const std::string& alias)
{
    if (alias.empty())
        throw nc::InvalidArgument("_initByInputUserDescription", "user_alias", nc::err::GENERIC_ERROR);
    const bool hasBackslash = hasChar(alias, '\\');
    const bool hasAt = hasChar(alias, '@');
    const std::string aliasKey = hasBackslash || hasAt ? alias : qualifyWithMachineDomain(alias);

    try {
        nc::DataStore store;
        const std::string sid = nc::UsersAliasMapping(store).getSid(aliasKey);
        // Inside the try, so only an nc::DataStoreTableException moves on to the fresh resolution;
        // an exception of another kind, such as one from building the user, goes to the caller.
        return getUserFromSid(sid);
    } catch (const nc::DataStoreTableException&) {
        nc::logging::debug(
            "Unable to found username descriptor on users_alias_mapping table from db, trying to "
            "get it from user_info table or from network or OS");
    }

    // Stays empty when nothing below resolves the alias, which later selects the look-up by name.
    std::string sid;
    if (!hasBackslash && !hasAt) {
        try {
            sid = kestrov::User::GetUserSidByNameAndDomain(alias,
                                                           nc::domain::GetMachineDomainName(true));
        } catch (const nc::Exception&) {
            nc::logging::debug("Unable to get SID from OS for '" + alias + "'");
        }
    } else if (!hasBackslash) {
        sid = kestrov::User::GetUserSidByUpn(alias);
    } else {
        const auto [domainPart, namePart] = nc::domain::SplitSamCompatibleName(alias, "");
        if (nc::domain::GetDomainJoinType() == nc::domain::kAzure &&
            isAzureADDomainName(domainPart)) {
            sid = hasChar(namePart, '@') ? kestrov::User::GetUserSidByUpn(namePart)
                                         : kestrov::User::GetUserSidByNameAndDomain(namePart,
                                                                                    domainPart);
        } else {
            sid = kestrov::User::GetUserSidByNameAndDomain(namePart, domainPart);
            // Second attempt for a domain that is not local: if "CORP\jdoe" gave no SID,
            // "jdoe@CORP" is tried as a UPN.
            if (sid.empty() && !nc::domain::IsLocalDomain(domainPart))
                sid = kestrov::User::GetUserSidByUpn(namePart + "@" + domainPart);
        }
    }

    UserPtr user = !sid.empty() ? getUserFromSid(sid) : getUserFromName(alias, true, std::string());
    // An incomplete identity is not remembered, so the next use of the alias resolves it afresh.
    // Saving is optional: the user is already usable, so a failing store is only logged.
    if (HasCompleteIdentity(*user)) {
        try {
            nc::DataStore store;
            nc::UsersAliasMapping(store).setUserAlias(user->sid, aliasKey);
        } catch (...) {
            nc::logging::debug("Unable to save username descriptor and sid on db");
        }
    }
    return user;
}

UserPtr UserManager::getLastKnownUser()
{
    QV_TRACE(nc::logging::DEBUG);
    const std::string sid = getLastKnownUserSidFromDB();
    if (!sid.empty()) {
        // A stored SID settles the matter: if no user can be built from it, the exception goes to
        // the caller and the system's record is not tried.
        UserPtr user = getUserFromSid(sid);
        user->setLastUser(true);
        return user;
    }
    nc::logging::warn("Could not load last known user from storage");
    const std::string name = sysinfo::GetLastLoggedOnUser();
    if (name.empty())
        throw nc::UserCreationException(nc::err::QV_EFAIL, "Could not load last known user from system");
    UserPtr user = getUserFromName(name, false, std::string());
    user->setLastUser(true);
    return user;
}

UserMap UserManager::getUserMapFromCPUserArray(ICredentialProviderUserArray* array)
{
    QV_TRACE(nc::logging::DEBUG);
    if (array == nullptr) throw nc::InvalidArgument("LoadUsersFromArray", "array", nc::err::GENERIC_ERROR);
    UserMap users;
    DWORD count = 0;
    // A count that cannot be read gives an empty map, whereas a single entry that cannot be read
    // or built ends the whole enumeration with an exception.
    if (FAILED(array->GetCount(&count))) return users;

    // Read once before the loop, so that every entry is compared with the same SID.
    const std::string lastSid = getLastKnownUserSidFromDB();
    if (lastSid.empty()) nc::logging::warn("Could not determine last known user");

    for (DWORD index = 0; index < count; ++index) {
        // Declared inside the loop so that each interface pointer is released at the end of its
        // own turn, also when the turn ends in a throw.
        ReleaseOnExit entry;
        if (FAILED(array->GetAt(index, &entry.user)) || entry.user == nullptr)
            throw nc::UserCreationException(nc::err::QV_EFAIL,
                                            "Unable to get user from CP Users array");
        try {
            const auto [qualifiedName, sid] = kestrov::User::GetUserInfoFromCPUser(entry.user);
            UserPtr user = getUserFromName(qualifiedName, true, sid);
            // With no SID stored, no entry is the last user, not even one whose SID is unknown.
            user->setLastUser(!lastSid.empty() && equalsNoCase(lastSid, sid));
            const std::string key = user->GetQualifiedName();
            nc::logging::info("Loaded listed user: " + key);
            // If two entries yield the same qualified name, the later one replaces the earlier in
            // the map.
            users.insert_or_assign(key, user);
        } catch (...) {
            throw nc::UserCreationException(nc::err::QV_EFAIL, "Unable to create user from CP User");
        }
    }
    return users;
}

}  // namespace nc::win
