// The biometric tile's identifications: the user found by the framework checked against the tile,
// the password taken from storage, the load and its auto-submit, and the identification that
// supplies the old password in the change-password state.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "credentials/biometric_credential.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/windows_user.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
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

void BiometricCredential::_userIdentified(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const IdentificationScope scope;
    // Another identification is being processed: this one is dropped.
    if (!scope.entered()) return;
    const std::lock_guard identifying(identificationMutex);
    try {
        if (!User::IsValidSidString(sid)) {
            _setBiometricMessage(kNotRecognizedMessage);
            // Wait for the next touch; the restart goes to the listening task, since this thread
            // must stay free to deliver the stop it waits for.
            if (mode_ == DeviceType::Fingerprint) _launchListeningTask(_attempt());
            return;
        }
        if (!_checkIdentifiedSIDAndValidateUser(sid)) return;
        const std::shared_ptr<User> tileUser = getUser();
        if (!tileUser) {
            _setBiometricMessage(kNotAvailableMessage);
            return;
        }
        _stopBiometricListening();
        // LogonUI let go of the tile while this identification ran: its teardown waits for it,
        // and no load starts for a tile that goes.
        if (going.load()) return;
        // Wiped when it leaves scope.
        nc::SecureWString stored;
        try {
            stored = ncryptutil::LoadUserBiometricSecret(sid);
        } catch (const nc::Exception& e) {
            if (e.getCode() != nc::err::QV_ENOTFOUND) throw;
            // No password is kept for the account (any more: Windows refused the last one since
            // the tile listened): as for an account that never kept one, its password tile
            // comes first.
            nc::logging::debug("Biometric login not available: user '", sid,
                               "' does not have any biometric information on database.");
            _hideBiometricBtn();
            _setBiometricMessage(kUsePasswordFirstMessage);
            return;
        }
        if (stored.empty()) {
            _setBiometricMessage(kNotAvailableMessage);
            return;
        }
        _putPasswordFromStorage(tileUser, stored);
        // The road is the state's when the screen is drawn: in the account's change-password
        // state the finger supplies the old password on its change screen; a state that ended
        // since the finger came leaves it the logon's.
        const ChangeStateRoad road = _drawByChangeState(
            [this] {
                uiManager._startTransactionalMode();
                const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
                _hideBiometricBtn();
                _applyChangePasswordStateScreen();
                _setHelloUserMsg();
                setFieldState(toIndex(FieldId::Password), CPFS_HIDDEN, CPFIS_NONE, true);
                _setFieldFocus(toIndex(FieldId::NewPassword));
            },
            [this] { _hideBiometricBtn(); });
        if (road == ChangeStateRoad::InState) return;
        if (road == ChangeStateRoad::Ended) {
            // The finger came for a change screen whose state has ended: the password it took
            // may be the one the change replaced. It goes, and the tile listens for a logon (the
            // state's end lays it out anew too); the next finger signs in.
            nc::logging::info("The password change state ended before the finger's screen was"
                              " drawn: the tile listens for a logon");
            _forgetPasswordFromStorage();
            _startBiometricOnBackground();
            return;
        }
        _executeLoadMfaOnBackground(false, false, false);
        _setHelloUserMsg();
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

bool BiometricCredential::_checkIdentifiedSIDAndValidateUser(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    if (tileUser && tileUser->sid == sid) return true;
    _setBiometricMessage(util::IsUnlockScenario(cpus, tileUser) ? kOnlySignedInUserMessage
                             : kDidNotMatchMessage);
    _stopBiometricAndShowButton();
    return false;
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
    if (status && status->action == nc::LoginFlow::kPasswordOnly && owner() != nullptr)
        owner()->pushAutoSubmitEvent(getId());
}

}  // namespace kestrov
