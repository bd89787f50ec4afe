// The provider's refresh gate and change-password state: what its tiles pause and resume while
// they load their login-flow status, and the state that freezes the pause while a user changes
// a password, and the tiles told when that state ends.
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "identity/windows_user/windows_user.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace kestrov {

void Provider::disableRefreshUIEvents()
{
    if (_inUserChangePasswordState.load()) {
        nc::logging::debug("Unable to temporary disabling refresh ui events, refresh events "
                           "changes condition stoped");
        return;
    }
    nc::logging::debug("Temporary disabling refresh ui events");
    _refreshUIEventsEnabled = false;
}

void Provider::enableRefreshUIEvents()
{
    if (_inUserChangePasswordState.load()) {
        nc::logging::debug("Unable to enable fresh ui events, refresh events changes condition "
                           "stoped");
        return;
    }
    nc::logging::debug("Enabling fresh ui events");
    _refreshUIEventsEnabled = true;
}

void Provider::enterOnUserChangePasswordState(const std::shared_ptr<User>& user)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!user) {
        nc::logging::error("No user to enter on user change password state");
        return;
    }
    {
        const std::lock_guard lock(_changePasswordMutex);
        // The state of the account that held it before ends here.
        if (_changePasswordUser) _changeStateEpochs[_changePasswordUser->sid] = ++_changeStateClock;
        _changePasswordUser = user;
        _changeStateEpochs[user->sid] = ++_changeStateClock;
    }
    disableRefreshUIEvents();
    _inUserChangePasswordState = true;
}

void Provider::leaveUserChangePasswordState()
{
    QV_TRACE(nc::logging::DEBUG);
    std::shared_ptr<User> dropped;
    {
        const std::lock_guard lock(_changePasswordMutex);
        std::swap(dropped, _changePasswordUser);
        if (dropped) _changeStateEpochs[dropped->sid] = ++_changeStateClock;
    }
    _inUserChangePasswordState = false;
    enableRefreshUIEvents();
}

std::shared_ptr<User> Provider::getChangePasswordUser()
{
    const std::lock_guard lock(_changePasswordMutex);
    return _changePasswordUser;
}

void Provider::changePasswordStateEnded(const std::shared_ptr<User>& account)
{
    QV_TRACE(nc::logging::DEBUG);
    // Every live tile of the provider, listed or not: a tile of an earlier enumeration LogonUI
    // still holds may show the change screen too.
    TileLink::tellStateEnded(_tilesToTell(), account);
}

std::vector<std::shared_ptr<Credential>> Provider::_tilesToTell()
{
    // The live tiles the provider made, and any other tile its list holds (one put there
    // without the link).
    std::vector<std::shared_ptr<Credential>> tiles = _tileLink->liveTiles();
    for (const std::shared_ptr<Credential>& listed : credentialsSnapshot()) {
        if (!listed) continue;
        const bool known = std::any_of(tiles.begin(), tiles.end(), [&](const auto& tile) {
            return tile->serial() == listed->serial();
        });
        if (!known) tiles.push_back(listed);
    }
    return tiles;
}

std::uint64_t Provider::changeStateEpochOf(const std::string& sid)
{
    const std::lock_guard lock(_changePasswordMutex);
    const auto found = _changeStateEpochs.find(sid);
    return found != _changeStateEpochs.end() ? found->second : 0;
}

void Provider::selectionMovedFrom(std::uint64_t serial)
{
    TileLink::tellSelectionMoved(_tilesToTell(), serial);
}

bool Provider::hasUserArray() { return _links.hasUserArray(); }

}  // namespace kestrov
