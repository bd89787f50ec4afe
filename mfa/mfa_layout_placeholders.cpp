// Placeholders of the layout, the selection and the notices until their bodies land: the layout
// draws the first factor and leaves the rest; the lists answer from the fields; no notice applies.
#include <memory>

#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "platform/shlwapi.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "tiles/credential_field.h"
#include "tiles/field_ids.h"
#include "validators/validator.h"

namespace kestrov {

// Needs the login flow resolved on the user beforehand: the status is read from there, and a tile
// without a user or a status throws before anything is drawn. The status' action then decides what
// follows the first factor; kReject gets the first factor and nothing more.
void MFACredential::_configureUI()
{
    const auto status = user ? user->getLoginFlowStatus() : std::nullopt;
    if (!status)
        throw nc::FatalErrorException(
            "User not initiated for the credential. Credential is on invalid state.");
    // Tested after the status, so a password change needs a resolved status too. It returns before
    // the transaction opens and leaves validated as it was.
    if (_isChangePasswordState()) {
        _applyChangePasswordStateScreen();
        return;
    }
    uiManager._startTransactionalMode();
    // Declared right after the start so that the transaction also ends when the first factor
    // throws.
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    // Compared with S_OK rather than tested with FAILED, so a success code such as S_FALSE (1)
    // throws as well.
    if (const HRESULT hr = _configureFirstFactor(); hr != S_OK)
        throw nc::WrappedException(hr, "Error trying to configure the first factor");
    _hideLoadingMessage();
    // Neither action waits for a second factor here. The other actions don't clear the flag; they
    // leave its value as it stands.
    if (status->action == nc::LoginFlow::kPasswordOnly ||
        status->action == nc::LoginFlow::kRedirect)
        validated = true;
    // kPasswordOnly meets both tests, so validated is already true when _onUIConfigured runs;
    // kRedirect sets the flag but skips this call.
    if (status->action == nc::LoginFlow::kAskForSecondFactor ||
        status->action == nc::LoginFlow::kPasswordOnly)
        _onUIConfigured();
}

HRESULT MFACredential::_resetCredential()
{
    // Checked first, so that without LogonUI's events the validator and the fields keep their
    // state.
    if (!currentEvents()) {
        nc::logging::error("No events or sender availables to reset this credential");
        return E_FAIL;
    }
    // A tile may have no validator yet. An existing one is reset before the tile's own state and
    // screen are set up again.
    if (validator) validator->Reset();
    initialize();
    return initializeUI(true);
}

// Item 0 is reported as selected whatever the count, even for an empty list.
HRESULT MFACredential::GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                                     DWORD* pdwSelectedItem)
{
    if (dwFieldID >= fields.size() || pcItems == nullptr || pdwSelectedItem == nullptr)
        return E_INVALIDARG;
    *pcItems = static_cast<DWORD>(fields[dwFieldID]->GetSize());
    *pdwSelectedItem = 0;
    return S_OK;
}

HRESULT MFACredential::GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem)
{
    if (dwFieldID >= fields.size() || ppszItem == nullptr) return E_INVALIDARG;
    auto* list = dynamic_cast<CredentialFieldCombobox*>(fields[dwFieldID].get());
    // A field that is no combo box, or an item past the end, succeeds with a null string: in a
    // list of 3, item 3 does. Only a bad field id or a null pointer is an error.
    if (list == nullptr || dwItem >= list->GetSize()) {
        *ppszItem = nullptr;
        return S_OK;
    }
    // The copy is allocated with CoTaskMemAlloc and belongs to the caller, who releases it with
    // CoTaskMemFree.
    return SHStrDupW(list->GetElementAt(dwItem).c_str(), ppszItem);
}

HRESULT MFACredential::GetSubmitButtonValueInternal(DWORD dwFieldID, DWORD* pdwAdjacentTo)
{
    return Credential::GetSubmitButtonValueInternal(dwFieldID, pdwAdjacentTo);
}

HRESULT MFACredential::SetCheckboxValueInternal(DWORD dwFieldID, BOOL bChecked, LPCWSTR label)
{
    return Credential::SetCheckboxValueInternal(dwFieldID, bChecked, label);
}

// Accepts the choice without storing it, so GetComboBoxValueCountInternal still answers item 0
// afterwards.
HRESULT MFACredential::SetComboBoxSelectedValueInternal(DWORD, DWORD) { return S_OK; }

HRESULT MFACredential::_configureRejectLogin() { return S_OK; }
HRESULT MFACredential::_configureRedirectForm() { return S_OK; }
HRESULT MFACredential::_showSuggestFirstLoginMessage() { return S_OK; }
HRESULT MFACredential::_configureForMFA() { return S_OK; }
HRESULT MFACredential::_toggleCommonFields() { return S_OK; }
HRESULT MFACredential::_toggle2FADevicesCombobox(int) { return S_OK; }
HRESULT MFACredential::_toggleKBQ(const std::string&) { return S_OK; }
HRESULT MFACredential::_tooglePasswordExpiryWarning() { return S_OK; }
HRESULT MFACredential::_showUIDividerIfNeeded() { return S_OK; }
void MFACredential::_setFocus() {}
HRESULT MFACredential::_setUserFieldText(const std::u16string&) { return S_OK; }
HRESULT MFACredential::_populate2FACombobox() { return S_OK; }
HRESULT MFACredential::_populate2FADevicesCombobox(int, int) { return S_OK; }
HRESULT MFACredential::_onSecondFactorSelected(int, int) { return S_OK; }
HRESULT MFACredential::_reconfigureAction() { return S_OK; }
HRESULT MFACredential::_reconfigureActionFido2() { return S_OK; }
HRESULT MFACredential::_reconfigureActionInvokable() { return S_OK; }
HRESULT MFACredential::_reconfigureActionOTP() { return S_OK; }
HRESULT MFACredential::_updateCapabilityTime() { return S_OK; }
HRESULT MFACredential::_checkFidoFactorsAvailabilityOnRemote() { return S_OK; }
bool MFACredential::_isSuggestFirstLoginEnabled() { return false; }
void MFACredential::_initSuggestFirstLoginCurrentState() {}
void MFACredential::_updateSuggestFirstLoginState() {}
HRESULT MFACredential::_toggleSuggestFirstLogin() { return S_OK; }
void MFACredential::_handleSuggestFirstLoginBtnAction() {}
// The first value is the step's result, the second whether the notice was shown: a success with
// nothing on the screen.
std::pair<HRESULT, bool> MFACredential::_toggleInstalledWihoutIDPConnectionMessage()
{
    return {S_OK, false};
}
HRESULT MFACredential::_toggleGracePeriod(bool) { return S_OK; }
HRESULT MFACredential::_toggleGracePeriodErrorNo2FA() { return S_OK; }
void MFACredential::_handleGracePeriodBtnAction() {}

// Derived from the user object on each call rather than kept on the tile, so the state ends as
// soon as that object has no change-password user.
bool MFACredential::_isChangePasswordState()
{
    return owner() != nullptr && owner()->getChangePasswordUser() != nullptr;
}

}  // namespace kestrov
