// The default tile and the auto-logon answer: the tile of the user who logged on last with the
// method that user used last, and, after a tile asked to submit itself, that tile with auto-logon.
// Also the enumeration's refresh path, which answers LogonUI without rebuilding the list.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials/load_smart_cards_credential.h"
#include "credentials/smart_card_credential.h"
#include "identity/windows_user/same_user.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/preferences.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

// A multi-factor tile of `user` whose method is `method`.
bool ofUserWithMethod(const std::shared_ptr<Credential>& tile, const User& user, int method)
{
    auto* mfa = dynamic_cast<MFACredential*>(tile.get());
    if (mfa == nullptr) return false;
    const std::shared_ptr<User> tileUser = mfa->getUser();
    return tileUser && Provider::_sameUser(*tileUser, user) &&
           static_cast<int>(mfa->getAuthMethod()) == method;
}

}  // namespace

bool Provider::_sameUser(const User& a, const User& b)
{
    QV_TRACE(nc::logging::DEBUG);
    return sameWindowsUser(a, b);
}

int Provider::_getDefaultCredentialIndex(RefreshReason reason)
{
    QV_TRACE(nc::logging::DEBUG);
    std::shared_ptr<User> lastUser;
    for (const auto& user : _users)
        if (user && user->isLastUser()) {
            lastUser = user;
            break;
        }
    if (!lastUser) {
        nc::logging::debug("Could not load last used logged-in user");
        return 0;
    }
    int method = nc::kPassword;
    try {
        method = nc::Preferences(lastUser->getLogonName()).GetLastUsedAuthenticationMethod();
    } catch (...) {
        nc::logging::debug("Unable to obtain last authentication method, assuming password");
        method = nc::kPassword;
    }
    if (reason == RefreshReason::SmartcardChanged) method = nc::kSmartcard;

    // The card the last user signed in with: the first search takes that card's tile only.
    std::optional<nc::smartcard::SmartCardInfo> lastCard;
    if (method == nc::kSmartcard) {
        try {
            lastCard = lastUser->GetLastUsedSmartCard();
        } catch (...) {
            // A data store that cannot be read holds no card for the search.
            lastCard.reset();
        }
    }

    const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
    for (std::size_t i = 0; i < tiles.size(); ++i)
        if (_isDefaultCandidate(tiles[i], *lastUser, method, lastCard)) return static_cast<int>(i);
    // Without the recorded card's tile: the last user's first tile with the method.
    for (std::size_t i = 0; i < tiles.size(); ++i)
        if (ofUserWithMethod(tiles[i], *lastUser, method)) return static_cast<int>(i);
    return 0;
}

bool Provider::_isDefaultCandidate(const std::shared_ptr<Credential>& tile, const User& lastUser,
                                   int method,
                                   const std::optional<nc::smartcard::SmartCardInfo>& lastCard)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!ofUserWithMethod(tile, lastUser, method)) return false;
    if (method != nc::kSmartcard) return true;
    if (!lastCard) return false;
    if (const auto* cardTile = dynamic_cast<const SmartCardCredential*>(tile.get()))
        return cardTile->_isForSmartCard(*lastCard);
    return dynamic_cast<const LoadSmartCardsCredential*>(tile.get()) != nullptr;
}

HRESULT Provider::_getCredentialCountRefresh(const PendingRefresh& pending, DWORD* pdwDefault,
                                             BOOL* pbAutoLogonWithDefault, DWORD* pdwCount)
{
    QV_TRACE(nc::logging::DEBUG);
    *pbAutoLogonWithDefault = FALSE;
    std::int64_t found = -1;
    if (pending.reason == RefreshReason::AutoSubmit && pending.data) {
        const std::string& id = *static_cast<const std::string*>(pending.data.get());
        found = _findCredentialById(id);
        std::optional<TileSelection::Stamp> stamp;
        {
            const std::lock_guard lock(_autoSubmitStampsMutex);
            if (const auto kept = _autoSubmitStamps.find(id); kept != _autoSubmitStamps.end()) {
                stamp = kept->second;
                _autoSubmitStamps.erase(kept);
            }
        }
        // A tile's ask stands only while LogonUI's selection it was made under does: a user who
        // went to another tile meanwhile is not taken back to submit the one he left. Judged
        // under the selection lock, which LogonUI's selections and deselections take.
        if (found >= 0 && stamp) {
            const auto held = tileSelection().hold();
            if (!tileSelection().holds(stamp->serial, stamp->sequence)) {
                nc::logging::info("The tile that asked to be submitted is no longer selected as it"
                                  " was: no auto-logon");
                found = -1;
            }
        }
    }
    if (found >= 0) {
        *pdwDefault = static_cast<DWORD>(found);
        *pbAutoLogonWithDefault = TRUE;
    } else {
        if (pending.reason == RefreshReason::SmartcardChanged && pending.data)
            _addSmartcardsCredentialOnRefresh(
                *static_cast<const SmartcardStateChangeData*>(pending.data.get()));
        *pdwDefault = static_cast<DWORD>(_getDefaultCredentialIndex(pending.reason));
    }
    *pdwCount = static_cast<DWORD>(credentialsSnapshot().size());
    return S_OK;
}

}  // namespace kestrov
