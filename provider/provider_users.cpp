// The users the enumeration shows tiles for: LogonUI's user array, else the user who logged on
// last; in an unlock without an array, the user of the Windows session LogonUI runs in.
#include <memory>
#include <string>

#include "environment/environment.h"
#include "identity/user_cache/user_manager.h"
#include "identity/windows_user/windows_user.h"
#include "machine/sessions/remote_sessions.h"
#include "provider/provider.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace kestrov {

namespace {

// WTS_CONNECTSTATE_CLASS: the session a user is signed in to and working in.
constexpr int kWtsActive = 0;

}  // namespace

UsersMap Provider::_getUsersMap()
{
    QV_TRACE(nc::logging::DEBUG);
    UsersMap users;
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = _usageScenario.load();
    int result = 0;
    if (!_links.hasUserArray() && scenario == CPUS_UNLOCK_WORKSTATION) {
        result = _loadSessionUser(users);
    } else if (scenario == CPUS_CREDUI ||
               (nc::getEnvironment().configuration.multiple_user &&
                scenario != CPUS_UNLOCK_WORKSTATION)) {
        // No per-user tiles: only the tiles of typed users follow.
        return users;
    } else {
        result = _loadUsers(users);
    }
    if (result != 0) nc::logging::error("Failed to load users: ", result);
    return users;
}

int Provider::_loadUsers(UsersMap& users)
{
    QV_TRACE(nc::logging::DEBUG);
    try {
        if (const std::shared_ptr<ICredentialProviderUserArray> array = _links.userArray()) {
            nc::logging::debug("Loading users from array supplied by LogonUI");
            users = nc::win::UserManager::getInstance().getUserMapFromCPUserArray(array.get());
        } else {
            nc::logging::debug("Loading last user from storage or system");
            users.clear();
            const std::shared_ptr<User> last = nc::win::UserManager::getInstance().getLastKnownUser();
            users.emplace(last->GetQualifiedName(), last);
        }
    } catch (const nc::UserCreationException& e) {
        nc::logging::warn("Could not load last known users: ", e.getCode());
        nc::logging::debug("Loaded 0 users");
        users.clear();
        return nc::err::QV_EFAIL;
    }
    nc::logging::debug("Loaded ", users.size(), " user(s)");
    return 0;
}

int Provider::_loadSessionUser(UsersMap& users)
{
    QV_TRACE(nc::logging::DEBUG);
    nc::logging::debug("Loading current user from WST Session.");
    int state = 0;
    if (const std::int32_t code = rs::GetSessionState(&state); code != 0) return code;
    if (state != kWtsActive) {
        nc::logging::warn("Unable to load user: There is no active user logged on the system.");
        return nc::err::QV_EFAIL;
    }
    std::string domain, name;
    if (const std::int32_t code = rs::GetSessionUser(&domain, &name); code != 0) return code;
    const std::shared_ptr<User> user =
        nc::win::UserManager::getInstance().getUserFromNameAndDomain(name, domain, std::string());
    users.emplace(user->GetQualifiedName(), user);
    return 0;
}

}  // namespace kestrov
