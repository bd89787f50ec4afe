// nc::win::UserManager: the one cache of kestrov::User objects in the process. Every account the
// provider, a tile or the login flow deals with is one shared object for the life of the process,
// whichever way it was first named, so what is kept on it (the login-flow status, the last smart
// card and second factor, the password, the last-user mark) survives tiles and re-enumerations.
// The cache only matches; a user it does not hold is built by the kestrov::User constructor that
// fits the look-up, which does every lookup of names and SIDs.
//
// Locks: the creation mutex, then the lookup mutex. A user is built under the creation mutex
// alone, so building one blocks other creations but not look-ups of users already held. Matching
// runs under the lookup mutex and asks nothing outside the user.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "identity/windows_user/windows_user.h"
#include "platform/credentialprovider.h"
#include "runtime/tile_lock_check.h"

namespace nc::win {

// Users by qualified name ("CORP\jdoe", ".\demo"), compared byte by byte.
using UserMap = std::map<std::string, std::shared_ptr<kestrov::User>>;

class UserManager {
public:
    using Predicate = std::function<bool(const std::shared_ptr<kestrov::User>&)>;

    static UserManager& getInstance();

    // Each returns the cached user that matches, else a new one (never null); a user that cannot
    // be built raises its constructor's exception and nothing is cached.
    std::shared_ptr<kestrov::User> getUserFromSid(const std::string& sid);
    // A non-empty `sid` matches by SID alone; else by the full name as typed.
    std::shared_ptr<kestrov::User> getUserFromName(const std::string& fullUserName,
                                                   bool useComputerDomain, const std::string& sid);
    std::shared_ptr<kestrov::User> getUserFromNameAndDomain(const std::string& name,
                                                            const std::string& domain,
                                                            const std::string& sid);
    // The UPN compared exactly.
    std::shared_ptr<kestrov::User> getUserFromUPN(const std::string& upn);
    // What was typed on the other-user tile, resolved to a SID through the alias table (filled
    // here) or afresh. An empty alias raises nc::InvalidArgument 1024.
    std::shared_ptr<kestrov::User> getUserFromAlias(const std::string& alias);
    // The last user who logged on, marked as such: the stored SID, else LogonUI's record; with
    // neither, nc::UserCreationException 1137.
    std::shared_ptr<kestrov::User> getLastKnownUser();
    // The users LogonUI lists, by qualified name, each marked whether it is the last user.
    UserMap getUserMapFromCPUserArray(ICredentialProviderUserArray* array);

    UserManager() = default;
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

private:
    std::shared_ptr<kestrov::User> _findUser(const Predicate& predicate);
    template <typename... Args>
    std::shared_ptr<kestrov::User> _getOrCreateUser(const Predicate& predicate, Args&&... args);
    void _addUser(std::shared_ptr<kestrov::User> user);
    std::shared_ptr<kestrov::User> _createInstanceFromUserAlias(const std::string& alias);

    std::set<std::shared_ptr<kestrov::User>> users_;  // ordered by address; never shrinks
    std::mutex lookupMutex_;                          // every walk of users_ and every insertion
    // The search again and the creation, which asks the directory: taken only without a tile lock.
    WaitingMutex<std::mutex> creationMutex_;
};

}  // namespace nc::win
