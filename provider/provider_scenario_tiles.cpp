// The tiles a full enumeration makes for its scenario: per user a password tile (with a biometric
// tile per available kind where passwordless sign-in is usable), the smart-card loading tiles
// (provider_smart_cards.cpp), the tiles of typed users, an error tile when no user got a tile; in
// a password change, the change-password tiles.
//
// Every decision is made here; the tiles themselves come from the maker libraries.
#include <memory>
#include <set>
#include <string>

#include "credentials/error_credential.h"
#include "devices/biometrics/enrolment.h"
#include "devices/biometrics/session.h"
#include "environment/environment.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/windows_user.h"
#include "machine/sessions/remote_sessions.h"
#include "machine/windows/utilities.h"
#include "provider/biometric_tile_maker.h"
#include "provider/change_password_tile_makers.h"
#include "provider/other_user_tile_maker.h"
#include "provider/password_tile_maker.h"
#include "provider/provider.h"
#include "provider/provider_create_and_add.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"

namespace kestrov {

namespace {

// "There was an internal error. Please contact your administrator for assistance."
constexpr int kInternalErrorMessage = 60;
// "Try again..."
constexpr int kRetryMessage = 108;

}  // namespace

void Provider::_addCredentialsForLoginScenarios(const UsersMap& users)
{
    QV_TRACE(nc::logging::DEBUG);
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = _usageScenario.load();
    const nc::Environment& environment = nc::getEnvironment();
    const bool otherUserWanted =
        scenario != CPUS_UNLOCK_WORKSTATION &&
        (environment.domainJoinType != nc::domain::kNotJoined ||
         util::IsDontDisplayLastUserNameEnabled() || environment.configuration.multiple_user);
    const bool addOtherUserTiles = _links.hasUserArray()
                                       ? scenario == CPUS_CREDUI || otherUserWanted || users.empty()
                                       : scenario == CPUS_CREDUI || scenario == CPUS_LOGON;

    if (!users.empty() && _addUserCredentials(users) != 0 && !addOtherUserTiles) {
        // In an unlock the error tile stands for the session's user and reports that SID.
        const bool unlock = scenario == CPUS_UNLOCK_WORKSTATION;
        _createAndAddLinked<ErrorCredential>(
            scenario, _usageFlags.load(), nc::i18n::getMessage(kInternalErrorMessage), nc::i18n::getMessage(kRetryMessage),
            static_cast<int>(unlock ? SidMode::User : SidMode::None),
            unlock ? users.begin()->second : std::shared_ptr<User>());
    }

    _addLoadSmartCardsCredentials(addOtherUserTiles);

    if (addOtherUserTiles) {
        if (util::IsPasswordlessEnabled(scenario)) _addBiometricCredentials(nullptr);
        _addOtherUserCredential();
    }
}

int Provider::_addUserCredentials(const UsersMap& users)
{
    QV_TRACE(nc::logging::DEBUG);
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = _usageScenario.load();
    int lastResult = nc::err::QV_AUTH_STATUS_NO_USERS_AVAILABLE;
    bool added = false;
    for (const auto& entry : users) {
        const std::shared_ptr<User>& user = entry.second;
        lastResult = makePasswordTile(*this, scenario, _usageFlags.load(), user);
        // Once a user got a tile, every later user is kept, whatever its own result.
        if (added || lastResult == 0) {
            added = true;
            _users.push_back(user);
        }
        if (util::IsPasswordlessEnabled(scenario) && biometrics::winbio::IsUserEnrolled(user->sid)) {
            lastResult = _addBiometricCredentials(user);
            if (lastResult == 0) added = true;
        }
    }
    if (added) return 0;
    nc::logging::error("User credentials could not be loaded: ", lastResult);
    return lastResult;
}

int Provider::_addBiometricCredentials(const std::shared_ptr<User>& user)
{
    QV_TRACE(nc::logging::DEBUG);
    if (rs::IsRemoteSession()) {
        nc::logging::debug("Biometric login not available on remote sessions. Biometric "
                           "credential will not be addded");
        return 0;
    }
    const std::set<biometrics::winbio::DeviceType> kinds =
        biometrics::winbio::Session::GetAvailableDevicesTypes();
    // One tile per kind, in the kinds' order, for `user` or for anyone; one tile made is enough.
    int lastResult = 0;
    bool added = kinds.empty();
    for (const biometrics::winbio::DeviceType kind : kinds) {
        lastResult =
            makeBiometricTile(*this, _usageScenario.load(), _usageFlags.load(), user, kind);
        if (lastResult == 0) added = true;
    }
    return added ? 0 : lastResult;
}

void Provider::_addOtherUserCredential()
{
    QV_TRACE(nc::logging::DEBUG);
    // A tile that cannot be made is in _createAndAdd's lines; an empty list ends with the error
    // tile of the enumeration.
    makeOtherUserTile(*this, _usageScenario.load(), _usageFlags.load());
}

void Provider::_addCredentialsForChangePasswordScenario(const UsersMap& users)
{
    QV_TRACE(nc::logging::DEBUG);
    const nc::Configuration configuration = nc::getEnvironment().configuration;
    if (configuration.change_password_mode == nc::kChangePasswordNative) {
        nc::logging::error("Invalid state: change password mode is not enabled by configuration");
        return;
    }
    if (users.empty()) {
        nc::logging::error("Unable to add ChangePasswordCredential for any user");
        return;
    }
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = _usageScenario.load();
    const DWORD flags = _usageFlags.load();
    bool added = false;
    for (const auto& [qualifiedName, user] : users) {
        // Any other mode makes nothing, which counts as a failed tile.
        int result = nc::err::QV_EFAIL;
        if (configuration.change_password_mode == nc::kChangePasswordBuiltIn) {
            result = makeChangePasswordMfaTile(*this, scenario, flags, user);
        } else if (configuration.change_password_mode == nc::kChangePasswordIdmSspr) {
            // The reset page changes directory passwords only; a local account changes its
            // password through Windows.
            if (user->domain.isLocal()) {
                nc::logging::warn("User: '", qualifiedName,
                                  "' is local: only built-in mode can be enabled for local users");
                result = makeChangePasswordMfaTile(*this, scenario, flags, user);
            } else {
                result = makeChangePasswordResetTile(*this, scenario, flags, user);
            }
        }
        if (result == 0) added = true;
    }
    if (!added) nc::logging::error("Unable to add ChangePasswordCredential for any user");
}

}  // namespace kestrov
