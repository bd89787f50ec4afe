// The enumeration LogonUI drives: GetCredentialCount rebuilds the list of tiles for the usage
// scenario (or, after a refresh event, answers from the list as it is) and reports the tiles, the
// default and whether LogonUI submits the default at once; GetCredentialAt hands out one tile.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com/com_guard.h"
#include "credentials/error_credential.h"
#include "credentials/load_smart_cards_credential.h"
#include "credentials/sspr_credential.h"
#include "environment/environment.h"
#include "idp/authenticator.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "machine/sessions/remote_sessions.h"
#include "provider/card_and_rdp_tile_makers.h"
#include "provider/provider.h"
#include "provider/provider_create_and_add.h"
#include "runtime/caught_exception.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/seams.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

// "There was an internal error. Please contact your administrator for assistance."
constexpr int kInternalErrorMessage = 60;

// Runs `action` when the scope ends, also by an exception.
template <typename Action>
class AtScopeEnd {
public:
    explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;
    ~AtScopeEnd() { action_(); }

private:
    Action action_;
};

// Runs `step` of a closing action; what it throws is logged, since a closing runs also while an
// exception leaves the enumeration.
template <typename Step>
void closingStep(Step step) noexcept
{
    try {
        step();
    } catch (...) {
        try {
            nc::logging::error(nc::caughtExceptionText());
        } catch (...) {
        }
    }
}

}  // namespace

void Provider::_releaseCredentials(std::vector<std::shared_ptr<Credential>>& previous)
{
    QV_TRACE(nc::logging::DEBUG);
    nc::logging::debug("Releasing previous credentials: ", previous.size());
    // A tile the new list does not keep is no longer the provider's to select: where LogonUI's
    // selection is still recorded for it (LogonUI sent it no SetDeselected), the record lets it
    // go and the tile ends what its selection started (a listening), so no finger reaches it.
    // The look at the record and the dropped tile's end are one step against LogonUI's
    // selections; a tile another selection replaced during the enumeration was told then
    // (selectionMovedFrom finds it among the live tiles).
    const std::vector<std::shared_ptr<Credential>> kept = credentialsSnapshot();
    auto held = tileSelection().hold();
    for (const std::shared_ptr<Credential>& tile : previous) {
        if (!tile || std::find(kept.begin(), kept.end(), tile) != kept.end()) continue;
        if (!tileSelection().deselect(tile->serial())) continue;
        try {
            tile->selectionEnded();
        } catch (const std::exception& e) {
            nc::logging::error("A tile the enumeration dropped could not end its selection: ",
                               e.what());
        }
    }
    held.unlock();
    // Only the provider's own shares go; a tile LogonUI still holds lives on until it lets go.
    previous.clear();
}

void Provider::_clearCredentials()
{
    QV_TRACE(nc::logging::DEBUG);
    std::vector<std::shared_ptr<Credential>> dropped;
    {
        const std::lock_guard lock(_mutex);
        dropped.swap(_credentials);
    }
    // Only LogonUI's thread changes the users of the per-user tiles.
    _users.clear();
    // The caller still holds the previous list: nothing is destroyed here.
}

HRESULT Provider::GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                     BOOL* pbAutoLogonWithDefault)
{
    methodLine("GetCredentialCount");
    return guardedCall([&]() -> HRESULT {
        QV_TRACE(nc::logging::DEBUG, "instance=", static_cast<const void*>(this));
        if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr)
            return E_INVALIDARG;
        *pdwDefault = 0;
        // Whether *pdwCount holds this call's count, for the summary line.
        bool counted = false;
        std::vector<std::shared_ptr<Credential>> previous = credentialsSnapshot();
        const AtScopeEnd closing([&] {
            nc::seam(nc::seams::kEnumerationSwapped);
            closingStep([&] { _releaseCredentials(previous); });
            closingStep([&] {
                if (!counted || *pdwDefault >= *pdwCount) return;
                const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
                const std::string id = *pdwDefault < tiles.size() && tiles[*pdwDefault]
                                           ? tiles[*pdwDefault]->getId()
                                           : std::string();
                nc::logging::info("Added ", *pdwCount, " credentials, default: '", id,
                                  "' idx: ", *pdwDefault);
            });
        });
        // The enumeration ends the change-password state. The tiles LogonUI goes on with (a
        // refresh keeps some) are told once the new list stands, so that none stays on a change
        // screen with no state behind it.
        const std::shared_ptr<User> endedChange = getChangePasswordUser();
        if (endedChange) leaveUserChangePasswordState();
        const AtScopeEnd tellTiles([&] {
            if (endedChange) closingStep([&] { changePasswordStateEnded(endedChange); });
        });

        const PendingRefresh pending = takeRefreshReason();
        if (pending.reason != RefreshReason::None) {
            const HRESULT hr = _getCredentialCountRefresh(pending, pdwDefault,
                                                          pbAutoLogonWithDefault, pdwCount);
            counted = true;
            return hr;
        }

        *pdwCount = 0;
        *pdwDefault = 0;
        *pbAutoLogonWithDefault = FALSE;
        counted = true;
        _clearCredentials();

        const nc::Configuration& configuration = nc::getEnvironment().configuration;
        if (configuration.access_level == nc::kSSPROnly &&
            _usageScenario.load() != CPUS_CHANGE_PASSWORD)
            return _getCredentialCountSSPROnly(pdwCount, pdwDefault, pbAutoLogonWithDefault);

        // Every other road ends by starting the refresh thread and the card monitor (both do
        // nothing when they already run), before the previous list is released.
        const AtScopeEnd startMonitors([&] {
            closingStep([&] { _startRefreshEventsMonitorThread(); });
            closingStep([&] { _startSmartCardMonitorThread(); });
        });

        bool serializationReceived = false;
        {
            const std::lock_guard lock(_mutex);
            serializationReceived = _serializationReceived;
        }
        if (rs::IsRemoteSession() && serializationReceived)
            return _getCredentialCountRemoteSession(pdwCount, pdwDefault, pbAutoLogonWithDefault);

        // A full rebuild asks the identity server and the login flow anew: what was known of
        // the server's reachability and of each user's resolution is forgotten.
        if (const auto& authenticator = nc::getEnvironment().authenticator)
            authenticator->InvalidateIsOnlineCache();
        nc::LoginFlow::LoginFlowResolver::getInstance().invalidateLFResolutions();

        const UsersMap users = _getUsersMap();
        switch (_usageScenario.load()) {
        case CPUS_LOGON:
        case CPUS_UNLOCK_WORKSTATION:
        case CPUS_CREDUI: _addCredentialsForLoginScenarios(users); break;
        case CPUS_CHANGE_PASSWORD: _addCredentialsForChangePasswordScenario(users); break;
        default: break;
        }

        *pdwDefault = static_cast<DWORD>(_getDefaultCredentialIndex());
        *pdwCount = static_cast<DWORD>(credentialsSnapshot().size());
        if (*pdwCount == 0) _addErrorCredentialForEmptyList(pdwCount, pdwDefault);
        return S_OK;
    });
}

HRESULT Provider::_getCredentialCountSSPROnly(DWORD* pdwCount, DWORD* pdwDefault,
                                              BOOL* pbAutoLogonWithDefault)
{
    const nc::logging::ScopeTrace trace(nc::logging::DEBUG,
                                        "kestrov::Provider::_getCredentialCountSSPROnly");
    _createAndAdd<SSPRCredential>();
    *pdwCount = static_cast<DWORD>(credentialsSnapshot().size());
    *pdwDefault = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *pbAutoLogonWithDefault = FALSE;
    return S_OK;
}

HRESULT Provider::_getCredentialCountRemoteSession(DWORD* pdwCount, DWORD* pdwDefault,
                                                   BOOL* pbAutoLogonWithDefault)
{
    QV_TRACE(nc::logging::DEBUG);
    nc::logging::info("Remote Session Connection");
    bool rdpSmartCardLogon = false;
    std::shared_ptr<User> remoteUser;
    {
        const std::lock_guard lock(_mutex);
        rdpSmartCardLogon = _rdpSmartCardLogon;
        // An interactive-logon serialization serves one enumeration.
        remoteUser = std::move(_remoteUser);
        _remoteUser.reset();
    }
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = _usageScenario.load();
    const DWORD flags = _usageFlags.load();
    if (rdpSmartCardLogon) {
        // The reading the loading tile starts reads the card the serialization names.
        nc::logging::debug("Smart card RDP scenario, show loading screen");
        _createAndAddLinked<LoadSmartCardsCredential>(scenario, flags, std::shared_ptr<User>());
    } else if (remoteUser) {
        // A tile that cannot be made is in _createAndAdd's lines; the list then ends with the
        // error tile below, and LogonUI gets S_OK, never the creation's code.
        if (makeRdpPasswordTile(*this, scenario, flags, remoteUser) == 0)
            _users.push_back(remoteUser);
    } else {
        nc::logging::warn("RDP connection couln't recognize credentials");
        _addOtherUserCredential();
    }
    *pdwCount = static_cast<DWORD>(credentialsSnapshot().size());
    *pbAutoLogonWithDefault = FALSE;
    if (*pdwCount == 0) _addErrorCredentialForEmptyList(pdwCount, pdwDefault);
    return S_OK;
}

void Provider::_addErrorCredentialForEmptyList(DWORD* pdwCount, DWORD* pdwDefault)
{
    nc::logging::error("There are no credentials to display. Trying to add an ErrorCredential...");
    const int result = _createAndAddLinked<ErrorCredential>(
        _usageScenario.load(), _usageFlags.load(), nc::i18n::getMessage(kInternalErrorMessage), std::string(),
        static_cast<int>(SidMode::None), std::shared_ptr<User>());
    if (result >= 0) {
        *pdwCount = 1;
        *pdwDefault = 0;
    } else {
        nc::logging::error(
            "Unable to add any credential. Unrecoverable error. Please review above logs.");
        *pdwCount = 0;
        *pdwDefault = CREDENTIAL_PROVIDER_NO_DEFAULT;
    }
}

HRESULT Provider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc)
{
    methodLine("GetCredentialAt");
    return guardedCall([&]() -> HRESULT {
        QV_TRACE(nc::logging::TRACE, "dwIndex=", dwIndex);
        if (ppcpc == nullptr) return E_INVALIDARG;
        const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
        if (dwIndex >= tiles.size() || !tiles[dwIndex]) return E_INVALIDARG;
        // The reference it adds is LogonUI's.
        return tiles[dwIndex]->QueryInterface(IID_ICredentialProviderCredential,
                                              reinterpret_cast<void**>(ppcpc));
    });
}

}  // namespace kestrov
