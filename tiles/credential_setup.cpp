// The tile's field set-up: the 43 field objects built from the descriptor table and laid out by
// the tile's template, on creation and on a reset in place.
#include <string>

#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/credential.h"
#include "tiles/field_descriptors.h"

namespace kestrov {

namespace {

bool holdsText(CREDENTIAL_PROVIDER_FIELD_TYPE type)
{
    return type == CPFT_LARGE_TEXT || type == CPFT_SMALL_TEXT || type == CPFT_COMMAND_LINK ||
           type == CPFT_EDIT_TEXT || type == CPFT_PASSWORD_TEXT;
}

}  // namespace

HRESULT Credential::initializeUI(bool reinitialize)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!reinitialize) return _buildFields(false);

    // A reset sends everything it changes in one batch. Should a step throw, the scope-exit
    // action closes the transaction on the way out; otherwise its end reports a failing batch.
    uiManager._startTransactionalMode();
    HRESULT hr = S_OK;
    try {
        hr = _buildFields(true);
    } catch (...) {
        const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
        throw;
    }
    uiManager._endTransactionalMode();
    return hr;
}

HRESULT Credential::_buildFields(bool notify)
{
    const std::lock_guard fieldsLock(fieldsMutex);
    // Empty what LogonUI shows of the old fields. The Title keeps its text on screen; the two
    // warning fields are emptied on screen too, although their old objects ignore an empty text:
    // their new objects start empty, and the screen must agree with them.
    constexpr DWORD kTitle = toIndex(FieldId::Title);
    for (DWORD fieldId = 0; fieldId < fields.size(); ++fieldId) {
        if (fieldId == kTitle) continue;
        const CREDENTIAL_PROVIDER_FIELD_TYPE type = FIELD_DESCRIPTORS[fieldId].cpft;
        if (holdsText(type)) {
            const bool warning = fieldId == toIndex(FieldId::TopWarning) ||
                                 fieldId == toIndex(FieldId::BottomWarning);
            if (warning) fields[fieldId]->Clear();
            SetStringValueInternal(fieldId, u"", notify);
        } else if (type == CPFT_COMBOBOX && notify) {
            _clearComboBox(fieldId);
        }
    }

    fields.clear();
    for (const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor : FIELD_DESCRIPTORS)
        fields.push_back(createCredentialField(descriptor));

    HRESULT hr = _applyTemplate(_getUITemplate(), notify);
    if (SUCCEEDED(hr)) {
        // Only stored: LogonUI reads the Title after Advise, and on a reset keeps what it shows.
        const std::u16string title = nc::utf8ToWide(nc::i18n::getMessage(_getTitleMessageId()));
        hr = SetStringValueInternal(kTitle, title.c_str(), false);
        if (SUCCEEDED(hr))
            hr = setFieldState(kTitle, CPFS_DISPLAY_IN_DESELECTED_TILE, CPFIS_NONE, false);
    }
    return hr;
}

}  // namespace kestrov
