// A tile's field values as LogonUI reads and writes them: states, texts, the tile image, the
// check box, the Submit button's place and the field options; and the two setters the tiles' own
// code uses to change a field and, on request, show the change.
//
// LogonUI calls these on any of its threads while a reset or a background load may change the
// fields: the field objects are never freed (credential.h), and the reads that must agree with a
// whole reset take fieldsMutex, which nobody holds while calling LogonUI.
#include <mutex>
#include <string>

#include "machine/windows/png_bitmap.h"
#include "platform/shlwapi.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

// The check box object of a check-box field, or null (logged) when the object is of another kind.
CredentialFieldCheckbox* checkboxOf(const std::shared_ptr<CredentialField>& field)
{
    auto* checkbox = dynamic_cast<CredentialFieldCheckbox*>(field.get());
    if (checkbox == nullptr) nc::logging::error("Unable to obtain checkbox field");
    return checkbox;
}

}  // namespace

HRESULT Credential::GetFieldStateInternal(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis)
{
    nc::logging::xtrace("kestrov::Credential::GetFieldStateInternal", "(", "dwFieldID=", dwFieldID,
                        ")");
    if (dwFieldID >= fields.size() || pcpfs == nullptr || pcpfis == nullptr) return E_INVALIDARG;
    // The pair as one setter or reset left it.
    const std::lock_guard fieldsLock(fieldsMutex);
    *pcpfs = fields[dwFieldID]->state;
    *pcpfis = fields[dwFieldID]->interactiveState;
    return S_OK;
}

HRESULT Credential::GetStringValueInternal(DWORD dwFieldID, nc::SecureWString& value)
{
    nc::logging::xtrace("kestrov::Credential::GetStringValueInternal", "(", "dwFieldID=",
                        dwFieldID, ")");
    if (dwFieldID >= fields.size()) return E_INVALIDARG;
    const std::lock_guard fieldsLock(fieldsMutex);
    // A selection list has no single value: its GetSecureValue throws for the guard to report.
    value = fields[dwFieldID]->GetSecureValue();
    return S_OK;
}

HRESULT Credential::GetBitmapValueInternal(DWORD dwFieldID, HBITMAP* phbmp)
{
    nc::logging::xtrace("kestrov::Credential::GetBitmapValueInternal", "()");
    if (dwFieldID >= fields.size() || phbmp == nullptr) return E_INVALIDARG;
    // One image per tile, whatever field LogonUI names (it asks only for the image field).
    return LoadPngBitmap(_getTileImageId(), phbmp);
}

HRESULT Credential::GetCheckboxValueInternal(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel)
{
    nc::logging::xtrace("kestrov::Credential::GetCheckboxValueInternal", "(", "dwFieldID=",
                        dwFieldID, ")");
    if (dwFieldID >= fields.size() || pbChecked == nullptr || ppszLabel == nullptr ||
        fields[dwFieldID]->type != CPFT_CHECKBOX)
        return E_INVALIDARG;
    CredentialFieldCheckbox* checkbox = checkboxOf(fields[dwFieldID]);
    if (checkbox == nullptr) return E_INVALIDARG;

    std::u16string label;
    BOOL checked = FALSE;
    {
        // The label with its own check mark, not half of a reset.
        const std::lock_guard fieldsLock(fieldsMutex);
        label = checkbox->GetValue();
        checked = checkbox->isChecked ? TRUE : FALSE;
    }
    const HRESULT hr = SHStrDupW(label.c_str(), ppszLabel);
    *pbChecked = checked;
    return hr;
}

HRESULT Credential::GetSubmitButtonValueInternal(DWORD dwFieldID, DWORD* pdwAdjacentTo)
{
    nc::logging::xtrace("kestrov::Credential::GetSubmitButtonValueInternal", "(", "dwFieldID=",
                        dwFieldID, ")");
    if (dwFieldID != toIndex(FieldId::Submit) || pdwAdjacentTo == nullptr) return E_INVALIDARG;

    // While the passcode field shows, the button stands beside it; else where the layout says.
    CREDENTIAL_PROVIDER_FIELD_STATE otpState = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE otpInteractive = CPFIS_NONE;
    const HRESULT hr = GetFieldStateInternal(toIndex(FieldId::Otp), &otpState, &otpInteractive);
    if (SUCCEEDED(hr) && otpState != CPFS_HIDDEN)
        *pdwAdjacentTo = toIndex(FieldId::Otp);
    else
        *pdwAdjacentTo = _getUITemplate().submitAdjacentFieldId;
    return S_OK;
}

HRESULT Credential::SetStringValueInternal(DWORD dwFieldID, LPCWSTR text, bool notify)
{
    const nc::logging::ScopeTrace trace(nc::logging::TRACE,
                                        "kestrov::Credential::SetStringValueInternal");
    if (dwFieldID >= fields.size() || text == nullptr) return E_INVALIDARG;

    const std::shared_ptr<CredentialField> field = fields[dwFieldID];
    const bool secret = field->type == CPFT_PASSWORD_TEXT;
    if (secret)
        nc::logging::trace("kestrov::Credential::SetStringValueInternal", "(", "dwFieldID=",
                           dwFieldID, " pwz=<**redacted**>", ")");
    else
        nc::logging::trace("kestrov::Credential::SetStringValueInternal", "(", "dwFieldID=",
                           dwFieldID, " pwz=", nc::wideToUtf8(std::u16string(text)), ")");

    {
        const std::lock_guard fieldsLock(fieldsMutex);
        field->SetValue(std::u16string_view(text));
    }

    if (!notify || !currentEvents()) return S_OK;
    if (secret) {
        const nc::SecureWString value = field->GetSecureValue();
        std::u16string shown(value.view());
        const HRESULT hr = uiManager.SetFieldString(dwFieldID, shown);
        nc::secureZeroWide(shown.data(), shown.size());
        return hr;
    }
    return uiManager.SetFieldString(dwFieldID, field->GetValue());
}

HRESULT Credential::SetCheckboxValueInternal(DWORD dwFieldID, BOOL bChecked, LPCWSTR label)
{
    nc::logging::trace("kestrov::Credential::SetCheckboxValueInternal", "(", "dwFieldID=",
                       dwFieldID, " bChecked=", bChecked, ")");
    if (dwFieldID >= fields.size() || fields[dwFieldID]->type != CPFT_CHECKBOX)
        return E_INVALIDARG;
    CredentialFieldCheckbox* checkbox = checkboxOf(fields[dwFieldID]);
    if (checkbox == nullptr) return E_INVALIDARG;

    HRESULT hr = S_OK;
    if (label != nullptr) {
        // LogonUI takes the change first; a refusal leaves the stored box as it was.
        hr = uiManager.SetFieldCheckbox(dwFieldID, bChecked, label);
        if (FAILED(hr)) return hr;
    }
    const std::lock_guard fieldsLock(fieldsMutex);
    checkbox->SetValue(label != nullptr ? std::u16string_view(label) : std::u16string_view());
    checkbox->isChecked = bChecked != FALSE;
    return hr;
}

HRESULT Credential::GetFieldOptionsInternal(DWORD dwFieldID,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* pcpcfo)
{
    nc::logging::xtrace("kestrov::Credential::GetFieldOptionsInternal", "(", "dwFieldID=",
                        dwFieldID, ")");
    // LogonUI names only the described fields, but a tile without fields has none to read.
    if (dwFieldID >= fields.size() || pcpcfo == nullptr) return E_INVALIDARG;
    *pcpcfo = fields[dwFieldID]->type == CPFT_PASSWORD_TEXT ? CPCFO_ENABLE_PASSWORD_REVEAL
                                                            : CPCFO_NONE;
    return S_OK;
}

}  // namespace kestrov
