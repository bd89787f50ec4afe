// The re-layout when the validator asks for more input, and the record of a method's use.
#include <string>

#include "identity/windows_user/windows_user.h"
#include "loginflow/capability_types.h"
#include "mfa/capability_ui_item.h"
#include "mfa/mfa_credential.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "tiles/field_ids.h"

namespace kestrov {
namespace {

// Lays the tile out again for the capability selected in the table, and books that capability as
// used in the data store. _reconfigureAction picks one of three layouts by the capability's type;
// each applies its template and then writes its prompt inside one UI transaction. The selection is
// copied out under stateMutex, and the lock is let go before drawing or storage work starts.
constexpr DWORD kDeviceMessage = toIndex(FieldId::SecondFactorDeviceMessage);

constexpr int kSecurityPinMessage = 32;       // "Enter your security PIN:"
constexpr int kCredUIEnterPasscode = 116;     // "Enter that passcode below and click 'Yes.'"
constexpr int kDirectoryPasswordMessage = 83;  // "Please enter your Active Directory password."

std::u16string message(int id) { return nc::utf8ToWide(nc::i18n::getMessage(id)); }

}  // namespace

// The divider guard lives in this frame, so it runs after the chosen layout has returned and that
// layout's own guard has ended the UI transaction.
HRESULT MFACredential::_reconfigureAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    // The divider follows every re-layout, a failed one too.
    struct DividerOnExit {
        MFACredential& tile;
        ~DividerOnExit() { tile._showUIDividerIfNeeded(); }
    } divider{*this};

    nc::Capability selected;
    {
        const std::lock_guard lock(stateMutex);
        selected = capabilityTable->GetSelectedCapability();
    }
    // The first test that matches wins. A type that none of the three accepts keeps its present
    // layout and still returns S_OK.
    if (nc::IsFido2Capability(selected.type)) return _reconfigureActionFido2();
    if (nc::IsSendPasscodeCapability(selected.type)) return _reconfigureActionInvokable();
    if (nc::IsPasscodeCapability(selected.type)) return _reconfigureActionOTP();
    return S_OK;
}

HRESULT MFACredential::_reconfigureActionFido2()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    uiManager._startTransactionalMode();
    // Declared right after the start, so the transaction also ends on the path where the template
    // fails.
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    HRESULT hr = _applyTemplate(ui_templates::kDeviceMessageOtp, true);
    if (SUCCEEDED(hr)) {
        const std::u16string text = message(kSecurityPinMessage);
        hr = SetStringValueInternal(kDeviceMessage, text.c_str(), true);
    }
    return hr;
}

HRESULT MFACredential::_reconfigureActionInvokable()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    nc::Capability selected;
    {
        const std::lock_guard lock(stateMutex);
        selected = capabilityTable->GetSelectedCapability();
    }
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    HRESULT hr = _applyTemplate(ui_templates::kOtp, true);
    // Without the template there is no status to write: the failure goes back before the text is
    // built.
    if (FAILED(hr)) return hr;
    std::u16string status = capabilityToUIItem(selected).statusText;
    // CredUI gets the passcode request appended to the method's own status: a status "Sent"
    // becomes "Sent. " followed by message 116.
    if (cpus == CPUS_CREDUI) status += u". " + message(kCredUIEnterPasscode);
    return uiManager.UpdateStatus(cpus, status);
}

HRESULT MFACredential::_reconfigureActionOTP()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    HRESULT hr = _applyTemplate(ui_templates::kAdPassword, true);
    if (SUCCEEDED(hr)) hr = uiManager.UpdateStatus(cpus, message(kDirectoryPasswordMessage));
    return hr;
}

HRESULT MFACredential::_updateCapabilityTime()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User> owner = getUser();
    // With no user there is no logon name to book the use under, which counts as nothing to do
    // rather than as a failure.
    if (!owner) return S_OK;
    nc::Capability selected;
    {
        const std::lock_guard lock(stateMutex);
        selected = capabilityTable->GetSelectedCapability();
    }
    // The store's failures go to the serialization that records the use.
    nc::DataStore store;
    nc::CapabilitiesTable table(store, owner->getLogonName());
    table.SetCapabilityUsed(selected, owner->domain.flatName());
    return S_OK;
}

}  // namespace kestrov
