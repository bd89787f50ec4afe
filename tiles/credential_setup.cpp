// The tile's field set-up: the 43 field objects made from the descriptor table with the tile, and
// laid out by the tile's template on creation and on a reset, which returns them to their first
// state in place.
#include <memory>
#include <string>
#include <vector>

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

std::vector<std::shared_ptr<CredentialField>> Credential::_makeFields()
{
    std::vector<std::shared_ptr<CredentialField>> made;
    made.reserve(FIELD_COUNT);
    for (const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor : FIELD_DESCRIPTORS)
        made.push_back(createCredentialField(descriptor));
    return made;
}

HRESULT Credential::_buildFields(bool notify)
{
    // The objects stay: LogonUI may be reading any of them on another thread. Each goes back to
    // its first state in place, and the lock makes the whole reset and its layout one step for
    // every reader and writer that holds it too.
    const std::lock_guard fieldsLock(fieldsMutex);
    // Empty what LogonUI shows of the old values. The Title keeps its text on screen.
    constexpr DWORD kTitle = toIndex(FieldId::Title);
    for (DWORD fieldId = 0; fieldId < fields.size(); ++fieldId) {
        const CREDENTIAL_PROVIDER_FIELD_TYPE type = FIELD_DESCRIPTORS[fieldId].cpft;
        if (notify && type == CPFT_COMBOBOX) _clearComboBox(fieldId);
        fields[fieldId]->Reset();
        if (notify && fieldId != kTitle && holdsText(type)) uiManager.SetFieldString(fieldId, u"");
    }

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
