// The biometric tile's message line (field 9), its action link (field 39), the greeting, the
// listening screen and the device error screen. Each may run on any of the tile's threads, so
// each takes the layout lock; none calls into the session beyond asking whether it listens.
#include <memory>
#include <mutex>
#include <string>

#include "credentials/biometric_credential.h"
#include "devices/biometrics/session.h"
#include "identity/windows_user/windows_user.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"
#include "tiles/ui_template.h"

namespace kestrov {
namespace {

using biometrics::winbio::DeviceType;
using biometrics::winbio::WinBioEvent;

constexpr DWORD kUsernameText = toIndex(FieldId::UsernameText);
constexpr DWORD kFingerprintMessage = toIndex(FieldId::FingerprintMessage);
constexpr DWORD kBiometricAction = toIndex(FieldId::BiometricAction);

constexpr int kHelloMessage = 127;
constexpr int kCancelRecognitionMessage = 146;
constexpr int kTryAgainMessage = 145;

// The prompt and the device error of each kind of sensor; 0 for no prompt.
int promptMessage(DeviceType mode)
{
    switch (mode) {
    case DeviceType::Fingerprint:
        return 133;  // "Scan your fingerprint to continue"
    case DeviceType::Facial:
        return 134;  // "Look directly to your camera to continue"
    }
    return 0;
}

int deviceErrorMessage(DeviceType mode)
{
    switch (mode) {
    case DeviceType::Fingerprint:
        return 129;  // "Couldn't turn on the fingerprint reader.\nPlease select another credential"
    case DeviceType::Facial:
        return 128;  // "Couldn't turn on the camera.\nPlease select another credential"
    }
    return 130;  // "Couldn't turn on the biometric devices.\nPlease select another credential"
}

int feedbackMessage(WinBioEvent event)
{
    switch (event) {
    case WinBioEvent::FaceArrive:
        return 142;  // "Looking for you.."
    case WinBioEvent::FaceCheck:
        return 141;  // "Making sure it's you..."
    case WinBioEvent::FaceDepart:
    case WinBioEvent::FaceRecognitionTimeout:
        return 143;  // "Couldn't recognize you."
    case WinBioEvent::UserNotFound:
        return 139;  // "Your biometrics couldn't be recognized. Try again."
    default:
        return 0;
    }
}

}  // namespace

HRESULT BiometricCredential::_setBiometricMessage(int messageId)
{
    return _setBiometricMessage(UIManager::GetMessageWithGlyph(messageId));
}

HRESULT BiometricCredential::_setBiometricMessage(const std::u16string& text)
{
    QV_TRACE(nc::logging::TRACE, "msg=", nc::wideToUtf8(text));
    const std::lock_guard layout(layoutMutex);
    _showFieldText(kFingerprintMessage, text, u"");
    return S_OK;
}

HRESULT BiometricCredential::_setDefaultBiometricMessage()
{
    const int prompt = promptMessage(mode_);
    return _setBiometricMessage(prompt == 0 ? std::u16string() : UIManager::GetMessageWithGlyph(prompt));
}

HRESULT BiometricCredential::_setBiometricFeedback(WinBioEvent event)
{
    const int message = feedbackMessage(event);
    if (message == 0) return S_OK;
    return _setBiometricMessage(message);
}

std::u16string BiometricCredential::_helloText(const std::string& name)
{
    return glyphs::wavingHand() + nc::utf8ToWide(nc::i18n::getMessage(kHelloMessage, name.c_str()));
}

HRESULT BiometricCredential::_setHelloUserMsg()
{
    const std::shared_ptr<User> tileUser = getUser();
    const std::string name = tileUser ? tileUser->GetQualifiedName() : std::string();
    const std::lock_guard layout(layoutMutex);
    _cleanAndHideMessage(kUsernameText);
    return _setBiometricMessage(_helloText(name));
}

HRESULT BiometricCredential::_hideBiometricBtn()
{
    const std::lock_guard layout(layoutMutex);
    return setFieldState(kBiometricAction, CPFS_HIDDEN, CPFIS_NONE, true);
}

HRESULT BiometricCredential::_toggleBiometricButton()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const int message = isListening() ? kCancelRecognitionMessage : kTryAgainMessage;
    const std::u16string text =
        glyphs::lightBulb() + nc::utf8ToWide(nc::i18n::getMessage(message));
    const std::lock_guard layout(layoutMutex);
    HRESULT hr = SetStringValueInternal(kBiometricAction, text.c_str(), true);
    if (SUCCEEDED(hr))
        hr = setFieldState(kBiometricAction, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE, true);
    if (SUCCEEDED(hr)) hr = _setFieldFocus(kBiometricAction);
    // Hidden and shown again, so that LogonUI draws the link anew.
    if (SUCCEEDED(hr)) {
        uiManager.SetFieldState(kBiometricAction, CPFS_HIDDEN);
        uiManager.SetFieldState(kBiometricAction, CPFS_DISPLAY_IN_SELECTED_TILE);
    }
    return hr;
}

HRESULT BiometricCredential::_setListeningScreen()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    HRESULT hr = S_OK;
    {
        const std::lock_guard layout(layoutMutex);
        hr = _applyTemplate(ui_templates::kFingerprint, true);
    }
    if (SUCCEEDED(hr)) return _setDefaultBiometricMessage();
    _showBiometricDeviceError();
    return hr;
}

HRESULT BiometricCredential::_showBiometricDeviceError()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::lock_guard layout(layoutMutex);
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    const HRESULT hr = _showErrorScreenView(
        nc::utf8ToWide(nc::i18n::getMessage(deviceErrorMessage(mode_))), false);
    _clearCapabilityTable();
    return hr;
}

}  // namespace kestrov
