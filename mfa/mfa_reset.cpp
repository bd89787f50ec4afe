// The tile's return to its initial layout, the change of its user (each starts a new attempt that
// leaves a running load stale), and whether the provider's change-password state is this tile's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "identity/windows_user/same_user.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace kestrov {

HRESULT MFACredential::_resetCredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    // A new attempt: a load still running for the old one draws nothing from here on, and none
    // of its drawings can interleave with the fields' return to their first state.
    const std::lock_guard layout(layoutMutex);
    if (!_callIsCurrent()) {
        // A call of an attempt that another thread has reset (or given another user) since:
        // the tile is that newer attempt's now.
        nc::logging::debug("The attempt was replaced while this call ran; the tile is not reset");
        return S_OK;
    }
    ++attempt;
    if (!currentEvents()) {
        // LogonUI cannot be told without its sink, but the attempt ends all the same, and the
        // field objects go back to their first state quietly: LogonUI reads them when it advises
        // the tile again (an enumeration that kept the tile), and must not find a screen of the
        // attempt that ended (a change screen whose state is gone).
        _replaceAttempt(Credential::getUser(), true);
        (void)initialize();
        (void)initializeUI(false);
        nc::logging::error("No events or sender availables to reset this credential");
        return E_FAIL;
    }
    HRESULT hr = initialize();
    if (SUCCEEDED(hr)) hr = initializeUI(true);
    if (FAILED(hr))
        nc::logging::warn("Credential can't be re-initialized, error: ",
                          static_cast<std::uint32_t>(hr));
    return hr;
}

bool MFACredential::setUser(std::shared_ptr<User> replacement)
{
    // Under the layout lock: while a load draws, the tile's user stays the one it resolved.
    const std::lock_guard layout(layoutMutex);
    if (!_callIsCurrent()) {
        nc::logging::debug("The attempt was replaced while this call ran; the user stays");
        return false;
    }
    ++attempt;
    // The new user's attempt starts with nothing of the old one's: no validator, no method, and
    // nothing handed out that a later result could book.
    _replaceAttempt(replacement, false);
    Credential::setUser(std::move(replacement));
    return true;
}

MFACredential::ChangeStateLook MFACredential::_lookAtChangeState()
{
    const std::lock_guard layout(layoutMutex);
    ChangeStateLook look;
    look.account = _changePasswordUser();
    const std::shared_ptr<User> tileUser = getUser();
    look.tilesAccount = look.account && tileUser && sameWindowsUser(*look.account, *tileUser);
    return look;
}

bool MFACredential::_isChangePasswordState()
{
    // The state is one account's: Windows asked that account for a new password after its own
    // attempt. A tile of another account goes on with its own layout and attempt.
    const std::shared_ptr<User> changing = _changePasswordUser();
    const std::shared_ptr<User> tileUser = getUser();
    return changing && tileUser && sameWindowsUser(*changing, *tileUser);
}

std::shared_ptr<User> MFACredential::_changePasswordUser()
{
    return owner() != nullptr ? owner()->getChangePasswordUser() : nullptr;
}

}  // namespace kestrov
