// The biometric tile's identifications: the user found by the framework checked against the tile,
// the password taken from storage, the load and its auto-submit, and the identification that
// supplies the old password in the change-password state.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "credentials/biometric_credential.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/same_user.h"
#include "identity/windows_user/windows_user.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/seams.h"
#include "runtime/text_conversion.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tiles/field_ids.h"
#include "user_records/user/login_flow_status.h"

namespace kestrov {
namespace {

using biometrics::winbio::DeviceType;

constexpr int kNotRecognizedMessage = 139;
constexpr int kNotAvailableMessage = 153;
constexpr int kOnlySignedInUserMessage = 148;
constexpr int kDidNotMatchMessage = 136;
constexpr int kUsePasswordFirstMessage = 140;

// One identification at a time in the whole process, whichever tile it reaches.
std::atomic<bool> identificationBusy{false};

// Clears the flag however the identification ends.
class IdentificationScope {
public:
    IdentificationScope() : entered_(!identificationBusy.exchange(true)) {}
    ~IdentificationScope()
    {
        if (entered_) identificationBusy.store(false);
    }
    IdentificationScope(const IdentificationScope&) = delete;
    IdentificationScope& operator=(const IdentificationScope&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    const bool entered_;
};

}  // namespace

bool BiometricCredential::identificationInProgress() noexcept { return identificationBusy.load(); }

void BiometricCredential::_userIdentified(const std::string& sid,
                                          std::optional<std::uint64_t> selection)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const IdentificationScope scope;
    // Another identification is being processed: this one is dropped.
    if (!scope.entered()) return;
    const std::lock_guard identifying(identificationMutex);
    try {
        // The finger's one look at the screen and the state, before anything here replaces the
        // attempt: on a change screen it answers that account's change, elsewhere it signs in.
        const IdentificationLook look = _lookForIdentification(sid, selection);
        if (!look.selection) {
            nc::logging::debug("The tile was deselected before the finger was taken: it draws"
                               " nothing");
            return;
        }
        switch (look.road) {
        case ChangeStateRoad::InState: _identifiedOnChangeScreen(sid, look); return;
        case ChangeStateRoad::Ended:
            // The change screen it came for is gone with its state, which lays the tile out
            // anew: the finger draws nothing and the tile listens for a logon.
            nc::logging::info("The password change state ended before the finger was taken: the"
                              " tile listens for a logon");
            _startBiometricOnBackground();
            return;
        case ChangeStateRoad::Outside: break;
        }
        _identifiedForLogon(sid, look);
    } catch (const nc::Exception& e) {
        nc::logging::error("Biometric not available at this moment. Exception caught:", e.what());
        nc::logging::error("Exceptcion caught:", e.what());
        {
            const std::lock_guard layout(layoutMutex);
            uiManager._startTransactionalMode();
            const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
            _showErrorScreenView(nc::utf8ToWide(translateStatus(e.getCode())), true);
        }
        _forgetPasswordFromStorage();
    } catch (const std::exception& e) {
        nc::logging::error("Unexpected error caught. Biometric not available at this moment:",
                           e.what());
        _setBiometricMessage(kNotAvailableMessage);
        _forgetPasswordFromStorage();
    } catch (...) {
        nc::logging::error("Unexpected error caught. Biometric not available at this moment:");
        _setBiometricMessage(kNotAvailableMessage);
        _forgetPasswordFromStorage();
    }
}

void BiometricCredential::_identifiedForLogon(const std::string& sid,
                                              const IdentificationLook& look)
{
    if (!User::IsValidSidString(sid)) {
        _setBiometricMessage(kNotRecognizedMessage);
        // Wait for the next touch; the restart goes to the listening task, since this thread
        // must stay free to deliver the stop it waits for.
        if (mode_ == DeviceType::Fingerprint)
            _launchListeningTask(_attempt(), selectionSequence());
        return;
    }
    if (!_checkIdentifiedSIDAndValidateUser(sid)) return;
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) {
        _setBiometricMessage(kNotAvailableMessage);
        return;
    }
    // The tile for anyone made the finger's account its user, which started its attempt anew
    // (its Cancel link waits for the identification): that is the attempt the drawing goes by,
    // and a reset or a deselection since replaces it. Any other tile's is the one it looked at.
    IdentificationLook drawn = look;
    if (sidMode == SidMode::OtherUser) drawn.attempt = _attempt();
    _stopBiometricListening();
    // LogonUI let go of the tile while this identification ran: its teardown waits for it,
    // and no load starts for a tile that goes.
    if (going.load()) return;
    std::optional<StorageRead> read = _readKeptPassword(sid, look);
    if (!_keptPasswordUsable(read, sid)) return;
    // Drawn, with the load it starts, only while LogonUI's selection the finger came under and
    // the attempt it looked at stand, and the account's state is as the finger found it: a
    // change accepted or begun meanwhile may have replaced the password it read.
    const std::optional<ChangeStateRoad> road = _drawIdentified(drawn, sid, {}, [&] {
        _putPasswordFromStorage(tileUser, std::move(*read));
        _hideBiometricBtn();
        nc::seam(nc::seams::kFingerDrawn);
        _executeLoadMfaOnBackground(false, false, false);
        _setHelloUserMsg();
    });
    if (!road) {
        nc::logging::info("LogonUI deselected the tile, or its attempt was replaced, before the"
                          " finger was drawn: it starts nothing");
        return;
    }
    if (*road != ChangeStateRoad::Outside) _listenAgainForStaleFinger();
}

void BiometricCredential::_identifiedOnChangeScreen(const std::string& sid,
                                                    const IdentificationLook& look)
{
    std::shared_ptr<User> tileUser = getUser();
    // Only the changing account's own finger supplies the old password; any other (or none's)
    // on its change screen starts nothing of its account while the state holds.
    if (!User::IsValidSidString(sid) || !look.account || look.account->sid != sid) {
        _refuseFingerOfAnotherAccount(tileUser);
        return;
    }
    IdentificationLook drawn = look;
    // The tile for anyone answers the state of whichever account holds it: the finger of that
    // account makes it the tile's user, which starts the attempt the drawing goes by.
    if (sidMode == SidMode::OtherUser && (!tileUser || !sameWindowsUser(*tileUser, *look.account))) {
        _forgetPasswordFromStorage();
        if (!setUser(look.account)) return;
        tileUser = look.account;
        drawn.attempt = _attempt();
    }
    if (!tileUser) {
        _setBiometricMessage(kNotAvailableMessage);
        return;
    }
    _stopBiometricListening();
    if (going.load()) return;
    std::optional<StorageRead> read;
    try {
        read = _readKeptPassword(sid, look);
    } catch (const nc::Exception& e) {
        nc::logging::error("The password kept for biometric logon could not be read: ", e.what());
        _showBiometricDeviceError();
        return;
    }
    if (!_keptPasswordUsable(read, sid)) return;
    const std::optional<ChangeStateRoad> road = _drawIdentified(
        drawn, sid,
        [&] {
            _putPasswordFromStorage(tileUser, std::move(*read));
            uiManager._startTransactionalMode();
            const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
            _hideBiometricBtn();
            _applyChangePasswordStateScreen();
            _setHelloUserMsg();
            setFieldState(toIndex(FieldId::Password), CPFS_HIDDEN, CPFIS_NONE, true);
            _setFieldFocus(toIndex(FieldId::NewPassword));
        },
        {});
    if (!road) {
        nc::logging::info("LogonUI deselected the tile, or its change screen was replaced, before"
                          " the finger was drawn: it starts nothing");
        return;
    }
    if (*road != ChangeStateRoad::InState) _listenAgainForStaleFinger();
}

std::optional<StorageRead> BiometricCredential::_readKeptPassword(const std::string& sid,
                                                                  const IdentificationLook& look)
{
    StorageRead kept{sid, {}, look.epoch};
    try {
        kept.password = ncryptutil::LoadUserBiometricSecret(sid);
    } catch (const nc::Exception& e) {
        if (e.getCode() != nc::err::QV_ENOTFOUND) throw;
        return std::nullopt;
    }
    return kept;
}

bool BiometricCredential::_keptPasswordUsable(const std::optional<StorageRead>& read,
                                              const std::string& sid)
{
    if (!read) {
        // No password is kept for the account (any more: Windows refused the last one since the
        // tile listened): as for an account that never kept one, its password tile comes first.
        nc::logging::debug("Biometric login not available: user '", sid,
                           "' does not have any biometric information on database.");
        _hideBiometricBtn();
        _setBiometricMessage(kUsePasswordFirstMessage);
        return false;
    }
    if (read->password.empty()) {
        _setBiometricMessage(kNotAvailableMessage);
        return false;
    }
    return true;
}

void BiometricCredential::_listenAgainForStaleFinger()
{
    // The finger came for a screen whose state has moved on (a change accepted, or begun, since
    // it looked): the password it took may be the one the change replaced. It goes, and the
    // tile listens again (the state's end lays it out anew too); the next finger decides.
    nc::logging::info("The password change state moved on before the finger's screen was drawn:"
                      " the tile listens again");
    _forgetPasswordFromStorage();
    _startBiometricOnBackground();
}

bool BiometricCredential::_checkIdentifiedSIDAndValidateUser(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    if (tileUser && tileUser->sid == sid) return true;
    _refuseFingerOfAnotherAccount(tileUser);
    return false;
}

void BiometricCredential::_refuseFingerOfAnotherAccount(const std::shared_ptr<User>& tileUser)
{
    _setBiometricMessage(util::IsUnlockScenario(cpus, tileUser) ? kOnlySignedInUserMessage
                                                                : kDidNotMatchMessage);
    _stopBiometricAndShowButton();
}

void BiometricCredential::_onMFALoadedInBackground()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) {
        _showBiometricDeviceError();
        return;
    }
    // A copy taken under the user's own lock.
    const std::optional<nc::LoginFlow::LoginFlowStatus> status = tileUser->getLoginFlowStatus();
    if (status && status->action == nc::LoginFlow::kPasswordOnly) _askAutoSubmit();
}

}  // namespace kestrov
