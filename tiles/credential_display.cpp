// The tile's display routines: each stores a change in the tile's field objects first and then,
// when asked to notify and the tile is advised, sends it to LogonUI through the UI manager. The
// field objects live as long as the tile (credential.h), so a routine running on a background
// thread while LogonUI's thread resets the tile never writes a freed field.
#include <mutex>
#include <string>

#include "machine/windows/utilities.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/credential.h"
#include "tiles/glyphs.h"

namespace kestrov {

namespace {

constexpr DWORD kTopWarning = toIndex(FieldId::TopWarning);
constexpr DWORD kSmartCard = toIndex(FieldId::SmartCard);
constexpr DWORD kStatusLine = toIndex(FieldId::Status);
constexpr DWORD kBottomWarning = toIndex(FieldId::BottomWarning);
constexpr DWORD kSubmit = toIndex(FieldId::Submit);

constexpr int kTryAgainMessage = 108;          // "Try again..."
constexpr int kCheckingSmartCardMessage = 87;  // "Checking smart card status..."

std::u16string messageText(int messageId)
{
    return nc::utf8ToWide(nc::i18n::getMessage(messageId));
}

}  // namespace

// ---- Field state --------------------------------------------------------------------------------

HRESULT Credential::setFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis, bool notify)
{
    nc::logging::trace("kestrov::Credential::setFieldState", "(", "dwFieldID=", dwFieldID,
                       " cpfs=", cpfs, " cpfis=", cpfis, ")");
    if (dwFieldID >= fields.size()) return E_INVALIDARG;
    if (!notify || !currentEvents()) {
        // Only stored: both as one step, so LogonUI never reads one without the other.
        const std::lock_guard fieldsLock(fieldsMutex);
        fields[dwFieldID]->state = cpfs;
        fields[dwFieldID]->interactiveState = cpfis;
        return S_OK;
    }
    // Sent: each half is stored before LogonUI is told of it, and the interactive state only
    // once LogonUI took the state, so a refused state leaves the field's interactive state (the
    // focus, say) as it was. A reader between the two halves sees what LogonUI shows then.
    {
        const std::lock_guard fieldsLock(fieldsMutex);
        fields[dwFieldID]->state = cpfs;
    }
    const HRESULT hr = uiManager.SetFieldState(dwFieldID, cpfs);
    if (FAILED(hr)) return hr;
    {
        const std::lock_guard fieldsLock(fieldsMutex);
        fields[dwFieldID]->interactiveState = cpfis;
    }
    return uiManager.SetFieldInteractiveState(dwFieldID, cpfis);
}

HRESULT Credential::setFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                                  bool notify)
{
    nc::logging::trace("kestrov::Credential::setFieldState", "(", "dwFieldID=", dwFieldID,
                       " cpfs=", cpfs, ")");
    if (dwFieldID >= fields.size()) return E_INVALIDARG;
    fields[dwFieldID]->state = cpfs;
    if (!notify || !currentEvents()) return S_OK;
    return uiManager.SetFieldState(dwFieldID, cpfs);
}

HRESULT Credential::setFieldInteractiveState(DWORD dwFieldID,
                                             CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis,
                                             bool notify)
{
    nc::logging::trace("kestrov::Credential::setFieldInteractiveState", "(",
                       "dwFieldID=", dwFieldID, " cpfis=", cpfis, ")");
    if (dwFieldID >= fields.size()) return E_INVALIDARG;
    fields[dwFieldID]->interactiveState = cpfis;
    if (!notify || !currentEvents()) return S_OK;
    return uiManager.SetFieldInteractiveState(dwFieldID, cpfis);
}

// ---- Layout and focus ---------------------------------------------------------------------------

HRESULT Credential::_applyTemplate(const UITemplate& layout, bool notify)
{
    QV_TRACE(nc::logging::DEBUG);
    HRESULT hr = S_OK;
    for (DWORD fieldId = 0; fieldId < fields.size() && SUCCEEDED(hr); ++fieldId) {
        bool applied = false;
        for (const UITemplateEntry& entry : layout.entries) {
            if (FAILED(hr)) break;
            if (toIndex(entry.fieldId) != fieldId) continue;
            // An entry that does not count in this scenario ends the walk for its field, so an
            // entry listed after it is never reached.
            if (!entryApplies(entry, cpus)) break;
            hr = setFieldState(fieldId, entry.state, entry.interactiveState, notify);
            applied = SUCCEEDED(hr);
        }
        if (!applied) hr = setFieldState(fieldId, CPFS_HIDDEN, CPFIS_NONE, notify);
    }
    if (SUCCEEDED(hr) && notify)
        hr = uiManager.SetFieldSubmitButton(kSubmit, layout.submitAdjacentFieldId);
    if (FAILED(hr))
        nc::logging::error("Failed to apply template rval=", static_cast<std::int32_t>(hr));
    return hr;
}

HRESULT Credential::_applyChangePasswordStateScreen()
{
    QV_TRACE(nc::logging::DEBUG);
    return _applyTemplate(ui_templates::kChangePassword, true);
}

HRESULT Credential::_setFieldFocus(DWORD dwFieldID)
{
    QV_TRACE(nc::logging::DEBUG, "dwFieldID=", dwFieldID);
    if (dwFieldID >= FIELD_COUNT) return E_INVALIDARG;
    // Failures are not looked at: focus is a hint, and each step is worth trying on its own.
    for (DWORD fieldId = 0; fieldId < FIELD_COUNT; ++fieldId)
        setFieldInteractiveState(fieldId, CPFIS_NONE, true);
    setFieldInteractiveState(dwFieldID, CPFIS_FOCUSED, true);
    // Hiding and showing the field again makes LogonUI move the caret there; the stored state
    // stays what it is.
    uiManager.SetFieldState(dwFieldID, CPFS_HIDDEN);
    uiManager.SetFieldState(dwFieldID, CPFS_DISPLAY_IN_SELECTED_TILE);
    return S_OK;
}

// ---- Selection lists ----------------------------------------------------------------------------

HRESULT Credential::_appendFieldComboBoxItem(DWORD dwFieldID, const std::u16string& item)
{
    nc::logging::trace("kestrov::Credential::_appendFieldComboBoxItem", "(",
                       "dwFieldID=", dwFieldID, ")");
    if (dwFieldID >= fields.size()) return E_INVALIDARG;
    const HRESULT hr = uiManager.AppendFieldComboBoxItem(dwFieldID, item);
    if (SUCCEEDED(hr)) fields[dwFieldID]->SetValue(item);
    return hr;
}

HRESULT Credential::_clearComboBox(DWORD dwFieldID)
{
    QV_TRACE(nc::logging::DEBUG, "fieldID=", dwFieldID);
    if (dwFieldID >= fields.size()) return E_INVALIDARG;
    const std::size_t count = fields[dwFieldID]->GetSize();
    nc::logging::trace("Deleting ", count, " elements from field=", dwFieldID);
    HRESULT hr = S_OK;
    // From the last item down, so LogonUI's indexes of the items still to go stay valid.
    for (std::size_t item = count; item-- > 0;) {
        hr = uiManager.DeleteFieldComboBoxItem(dwFieldID, static_cast<DWORD>(item));
        if (FAILED(hr)) {
            nc::logging::error("Error rval=", static_cast<std::int32_t>(hr),
                               "when deleting fields from Combobox fieldID:", dwFieldID);
            return hr;
        }
    }
    fields[dwFieldID]->Clear();
    return hr;
}

HRESULT Credential::_selectComboBoxItem(DWORD dwFieldID, DWORD count, DWORD item)
{
    QV_TRACE(nc::logging::TRACE, "field=", dwFieldID, ", count=", count, ", item=", item);
    if (!util::IsLowerThanWindows8())
        return uiManager.SetFieldComboBoxSelectedItem(dwFieldID, item);

    // Windows 7 ignores selecting the item already selected; a temporary item selected first
    // makes the wanted selection a change. Inside a UI batch its deletion must still follow its
    // append, or the batch's leading deletions would leave an empty item behind.
    HRESULT hr = uiManager.AppendFieldComboBoxItem(dwFieldID, u"");
    if (SUCCEEDED(hr)) hr = uiManager.SetFieldComboBoxSelectedItem(dwFieldID, count);
    if (SUCCEEDED(hr)) hr = uiManager.SetFieldComboBoxSelectedItem(dwFieldID, item);
    if (SUCCEEDED(hr)) hr = uiManager.DeleteAppendedComboBoxItem(dwFieldID, count);
    return hr;
}

// ---- Texts --------------------------------------------------------------------------------------

HRESULT Credential::_setFieldText(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                                  const std::u16string& text, const std::u16string& prefix)
{
    const std::u16string value = prefix + text;
    const HRESULT hr = SetStringValueInternal(dwFieldID, value.c_str(), true);
    if (FAILED(hr)) return hr;
    return setFieldState(dwFieldID, cpfs, CPFIS_NONE, true);
}

HRESULT Credential::_setFieldMessage(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                                     int messageId, const std::u16string& prefix)
{
    return _setFieldText(dwFieldID, cpfs, messageText(messageId), prefix);
}

HRESULT Credential::_showFieldText(DWORD dwFieldID, const std::u16string& text,
                                   const std::u16string& prefix)
{
    return _setFieldText(dwFieldID, CPFS_DISPLAY_IN_SELECTED_TILE, text, prefix);
}

HRESULT Credential::_showFieldTextUtf8(DWORD dwFieldID, const std::string& text,
                                       const std::u16string& prefix)
{
    return _showFieldText(dwFieldID, nc::utf8ToWide(text), prefix);
}

HRESULT Credential::_showFieldMessage(DWORD dwFieldID, int messageId, const std::u16string& prefix)
{
    return _showFieldText(dwFieldID, messageText(messageId), prefix);
}

HRESULT Credential::_setFieldWarning(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                                     const std::u16string& text)
{
    return _setFieldText(dwFieldID, cpfs, text, glyphs::warning());
}

HRESULT Credential::_showFieldWarningMessage(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                                             int messageId)
{
    return _setFieldWarning(dwFieldID, cpfs, messageText(messageId));
}

void Credential::_addAlertMessage(int messageId, const std::u16string& prefix)
{
    QV_TRACE(nc::logging::TRACE, "messageId=", messageId);
    // The credential dialog has no room above the fields: its alerts go below them.
    _showFieldMessage(cpus == CPUS_CREDUI ? kBottomWarning : kTopWarning, messageId, prefix);
}

HRESULT Credential::_cleanAndHideMessage(DWORD dwFieldID)
{
    nc::logging::debug("kestrov::Credential::_cleanAndHideMessage", "(", "field_id=", dwFieldID,
                       ")");
    if (dwFieldID >= FIELD_COUNT || dwFieldID >= fields.size()) return E_INVALIDARG;
    // Clear first: a warning field keeps every message it was given until it is cleared.
    fields[dwFieldID]->Clear();
    return _setFieldText(dwFieldID, CPFS_HIDDEN, u"", u"");
}

// ---- Screens ------------------------------------------------------------------------------------

HRESULT Credential::_showMessageScreenView(const std::string& message, const std::u16string& prefix)
{
    QV_TRACE(nc::logging::DEBUG);
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    HRESULT hr = _applyTemplate(ui_templates::kStatus, true);
    if (SUCCEEDED(hr)) {
        const std::u16string text = prefix + nc::utf8ToWide(message);
        hr = SetStringValueInternal(kStatusLine, text.c_str(), true);
    }
    return hr;
}

HRESULT Credential::_showErrorScreenView(const std::u16string& message, bool showRetry)
{
    QV_TRACE(nc::logging::DEBUG);
    const HRESULT hr = _showMessageScreenView(nc::wideToUtf8(message), glyphs::warning());
    if (FAILED(hr)) return hr;
    return _toggleRetryBtn(showRetry);
}

HRESULT Credential::_toggleBetaWarning()
{
    QV_TRACE(nc::logging::TRACE);
    // The product is out of beta: the warning field stays hidden.
    return S_OK;
}

HRESULT Credential::showSmartcardLoadingMessage()
{
    QV_TRACE(nc::logging::TRACE, "Id=", id);
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    // Released before the transaction's end hands the change to LogonUI, which may take its time.
    const std::lock_guard fieldsLock(fieldsMutex);
    return _showFieldMessage(kSmartCard, kCheckingSmartCardMessage, glyphs::hourglass());
}

HRESULT Credential::hideSmartcardLoadingMessage()
{
    QV_TRACE(nc::logging::TRACE, "Id=", id);
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    // Released before the transaction's end hands the change to LogonUI, which may take its time.
    const std::lock_guard fieldsLock(fieldsMutex);
    return _cleanAndHideMessage(kSmartCard);
}

// ---- Queries ------------------------------------------------------------------------------------

std::u16string Credential::_getRetryButtonTitle()
{
    return glyphs::retryArrow() + messageText(kTryAgainMessage);
}

std::int64_t Credential::useCount() const
{
    const std::int64_t count = refCount.load();
    nc::logging::xtrace("kestrov::Credential::useCount", "(", static_cast<const void*>(this),
                        " ref= ", count, ")");
    return count;
}

}  // namespace kestrov
