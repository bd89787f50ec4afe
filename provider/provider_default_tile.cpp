// The default tile and the auto-logon answer: the tile of the user who logged on last with the
// method that user used last, and, after a tile asked to submit itself, that tile with auto-logon.
// Also the enumeration's refresh path, which answers LogonUI without rebuilding the list.
#include <memory>
#include <string>

#include "identity/windows_user/same_user.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/preferences.h"
#include "tiles/credential.h"

namespace kestrov {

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

    const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
    // A tile of the last user with the preferred method. The card tiles, which would match a
    // recorded card first, are not made yet, so both searches of the smart-card method come to
    // the user's first tile with that method.
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        auto* mfa = dynamic_cast<MFACredential*>(tiles[i].get());
        if (mfa == nullptr) continue;
        const std::shared_ptr<User> user = mfa->getUser();
        if (user && _sameUser(*user, *lastUser) &&
            static_cast<int>(mfa->getAuthMethod()) == method)
            return static_cast<int>(i);
    }
    return 0;
}

HRESULT Provider::_getCredentialCountRefresh(const PendingRefresh& pending, DWORD* pdwDefault,
                                             BOOL* pbAutoLogonWithDefault, DWORD* pdwCount)
{
    QV_TRACE(nc::logging::DEBUG);
    *pbAutoLogonWithDefault = FALSE;
    std::int64_t found = -1;
    if (pending.reason == RefreshReason::AutoSubmit && pending.data)
        found = _findCredentialById(*static_cast<const std::string*>(pending.data.get()));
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

void Provider::_addSmartcardsCredentialOnRefresh(const SmartcardStateChangeData&)
{
    QV_TRACE(nc::logging::DEBUG);
    // No card tiles yet: the refresh only takes the loading message away again.
    toogleSCLoadingMessageOnCredentials(false);
}

}  // namespace kestrov
