// Second-factor selection: the methods and devices lists filled from the tile's capability table,
// the preselection of the method used last, what follows a choice, and LogonUI's list calls.
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "devices/fido/webauthn_wrapper.h"
#include "identity/windows_user/windows_user.h"
#include "loginflow/capability_types.h"
#include "machine/sessions/remote_sessions.h"
#include "machine/windows/utilities.h"
#include "mfa/capability_ui_item.h"
#include "mfa/last_used_capability.h"
#include "mfa/mfa_credential.h"
#include "platform/shlwapi.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

// Fills the methods list from the rows of the capability table and the devices list from the
// entries of the chosen row, then carries a choice through to the table and the fields. Both the
// first fill and a later choice by the user end in _onSecondFactorSelected, which draws the
// devices, stores the selection and adapts the code field, the submit button and the device
// message. LogonUI's calls take layoutMutex first and stateMutex inside it. stateMutex covers just
// the short table accesses and is released before fields are drawn, while longer walks use a
// snapshot.
constexpr DWORD kMethods = toIndex(FieldId::SecondFactorMethods);
constexpr DWORD kDeviceMessage = toIndex(FieldId::SecondFactorDeviceMessage);
constexpr DWORD kDevices = toIndex(FieldId::SecondFactorDevices);
constexpr DWORD kOtp = toIndex(FieldId::Otp);
constexpr DWORD kSubmit = toIndex(FieldId::Submit);

constexpr int kFidoUnavailableMessage = 172;  // "FIDO2 authenticators are not available ..."

// Whether the system's WebAuthn service can serve FIDO2 keys in a remote session: its library is
// loaded and its API has a version (0 is a system whose API offers nothing usable). A query that
// fails counts as no service.
bool webAuthnServiceAvailable()
{
    try {
        const auto& service = nc::fido::webauthnlib::WebAuthNWrapper::get_instance();
        // The version is asked for only once the library is known to be loaded.
        return service.available() && service.get_api_version() >= 1;
    } catch (const std::exception& e) {
        nc::logging::debug("The WebAuthn service cannot be asked: ", e.what());
        return false;
    }
}

}  // namespace

// ---- The table under its lock ------------------------------------------------------------------

CapabilityTable MFACredential::_capabilityTableSnapshot() const
{
    const std::lock_guard lock(stateMutex);
    // Returns a copy, so that a caller can walk the rows without the lock while the shared table
    // changes.
    return *capabilityTable;
}

void MFACredential::_clearCapabilityTable()
{
    const std::lock_guard lock(stateMutex);
    capabilityTable->rows.clear();
    // The selection goes back to 0 together with the rows, since an index kept from a longer table
    // could point past the rows filled in later.
    capabilityTable->selectedRow = 0;
    capabilityTable->selectedItem = 0;
}

std::pair<int, int> MFACredential::_selection() const
{
    const std::lock_guard lock(stateMutex);
    // The row comes first here, whereas getCapabilityTableLastUsedMFA returns the item first.
    return {capabilityTable->selectedRow, capabilityTable->selectedItem};
}

bool MFACredential::_rowTypeName(int row, std::string& type) const
{
    // Checked before the cast below, which would turn -1 into a huge index.
    if (row < 0) return false;
    const std::lock_guard lock(stateMutex);
    return capabilityTable->GetTypeName(static_cast<std::size_t>(row), &type) == 0;
}

// ---- Filling the lists --------------------------------------------------------------------------

HRESULT MFACredential::_populate2FACombobox()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const CapabilityTable table = _capabilityTableSnapshot();
    HRESULT hr = _clearComboBox(kMethods);
    for (std::size_t row = 0; row < table.rows.size() && SUCCEEDED(hr); ++row) {
        nc::Capability first;
        // A row is shown by the method text of its first entry. A row without one fails the whole
        // fill instead of being skipped, because a position in the list is later used as the row
        // number.
        if (table.GetEntry(row, 0, &first) != 0) {
            hr = E_FAIL;
            break;
        }
        hr = _appendFieldComboBoxItem(kMethods,
                                      nc::utf8ToWide(capabilityToUIItem(first).methodText));
    }
    if (FAILED(hr)) return hr;

    const std::shared_ptr<User> owner = getUser();
    // The pair arrives as item, then row. Without a user the first device of the first method is
    // preselected.
    const auto [item, row] = owner ? getCapabilityTableLastUsedMFA(*owner, table)
                                   : std::pair<std::size_t, std::size_t>{0, 0};
    hr = _selectComboBoxItem(kMethods, static_cast<DWORD>(table.rows.size()),
                             static_cast<DWORD>(row));
    // Before Windows 8, LogonUI reports the methods list's selection itself, and the devices
    // follow that report.
    if (SUCCEEDED(hr) && !util::IsLowerThanWindows8())
        hr = _onSecondFactorSelected(static_cast<int>(row), static_cast<int>(item));
    return hr;
}

HRESULT MFACredential::_populate2FADevicesCombobox(int row, int item)
{
    QV_TRACE(nc::logging::DEBUG, "new_item=", row);
    const CapabilityTable table = _capabilityTableSnapshot();
    if (row < 0 || static_cast<std::size_t>(row) > table.rows.size()) return S_OK;

    HRESULT hr = _clearComboBox(kDevices);
    if (FAILED(hr)) return hr;
    std::size_t count = 0;
    if (table.GetEntryCount(static_cast<std::size_t>(row), &count) != 0) return hr;
    for (std::size_t index = 0; index < count && SUCCEEDED(hr); ++index) {
        nc::Capability capability;
        table.GetEntry(static_cast<std::size_t>(row), index, &capability);
        // Entries are appended in table order, so a position in the devices list is also the item
        // number within the row.
        hr = _appendFieldComboBoxItem(kDevices,
                                      nc::utf8ToWide(nc::GetCapabilityMaskedName(capability)));
    }
    if (FAILED(hr)) return hr;
    return _selectComboBoxItem(kDevices, static_cast<DWORD>(count), static_cast<DWORD>(item));
}

HRESULT MFACredential::_onSecondFactorSelected(int row, int item)
{
    QV_TRACE(nc::logging::DEBUG, "row=", row, ", item=", item);
    // The devices are drawn before the selection is stored: if this fails, the table still holds
    // the previous row and item.
    HRESULT hr = _populate2FADevicesCombobox(row, item);
    if (FAILED(hr)) return hr;

    {
        const std::lock_guard lock(stateMutex);
        capabilityTable->selectedRow = row;
        capabilityTable->selectedItem = item;
    }
    hr = _toggle2FADevicesCombobox(row);
    if (FAILED(hr)) return hr;

    std::string type;
    if (_rowTypeName(row, type)) {
        // These types need a typed code, so the code field is shown and the submit button is
        // attached to it.
        if (type == "oath" || type == "yubikey" || type == "pin") {
            hr = setFieldState(kOtp, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE, true);
            if (SUCCEEDED(hr)) hr = uiManager.SetFieldSubmitButton(kSubmit, kOtp);
            if (FAILED(hr)) return hr;
        }
        hr = _toggleKBQ(type);
        if (FAILED(hr)) return hr;
    }

    // Must follow the storing of the selection, which it reads back from the table. Its result is
    // dropped, so a notice that cannot be drawn does not fail the choice.
    if (rs::IsRemoteSession()) _checkFidoFactorsAvailabilityOnRemote();

    nc::Capability selected;
    {
        const std::lock_guard lock(stateMutex);
        selected = capabilityTable->GetSelectedCapability();
    }
    if (selected.type.empty()) return hr;
    const CapabilityUIItem presentation = capabilityToUIItem(selected);
    if (presentation.deviceLabel.empty()) return _cleanAndHideMessage(kDeviceMessage);
    return _showFieldTextUtf8(kDeviceMessage, presentation.deviceLabel, u"");
}

HRESULT MFACredential::_checkFidoFactorsAvailabilityOnRemote()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    nc::Capability selected;
    {
        const std::lock_guard lock(stateMutex);
        // Negative indexes are ruled out before the casts. A selection without an entry leaves the
        // status and the submit button as they are.
        if (capabilityTable->selectedRow < 0 || capabilityTable->selectedItem < 0 ||
            capabilityTable->GetEntry(static_cast<std::size_t>(capabilityTable->selectedRow),
                                      static_cast<std::size_t>(capabilityTable->selectedItem),
                                      &selected) != 0)
            return S_OK;
    }

    if (nc::IsFido2Capability(selected.type) && !webAuthnServiceAvailable()) {
        const std::u16string text =
            glyphs::warning() + nc::utf8ToWide(nc::i18n::getMessage(kFidoUnavailableMessage));
        HRESULT hr = uiManager.UpdateStatus(cpus, text);
        // With the submit button hidden, a key that cannot be used in this session is not
        // submitted from here.
        if (SUCCEEDED(hr)) hr = setFieldState(kSubmit, CPFS_HIDDEN, true);
        return hr;
    }
    // Undoes the notice of an earlier choice: going from an unavailable FIDO2 key to another
    // method empties the status and brings the submit button back.
    HRESULT hr = uiManager.UpdateStatus(cpus, u"");
    if (SUCCEEDED(hr)) hr = setFieldState(kSubmit, CPFS_DISPLAY_IN_SELECTED_TILE, true);
    return hr;
}

// ---- LogonUI's list calls -----------------------------------------------------------------------

HRESULT MFACredential::GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                                     DWORD* pdwSelectedItem)
{
    QV_TRACE(nc::logging::TRACE, "dwFieldID=", dwFieldID);
    const std::lock_guard layout(layoutMutex);
    if (pcItems == nullptr || pdwSelectedItem == nullptr || dwFieldID >= fields.size())
        return E_INVALIDARG;
    *pcItems = static_cast<DWORD>(fields[dwFieldID]->GetSize());
    *pdwSelectedItem = 0;
    // The preselection below concerns the devices list; other fields report item 0.
    if (dwFieldID != kDevices || *pcItems == 0) return S_OK;

    const std::shared_ptr<User> owner = getUser();
    const std::optional<nc::Capability> last =
        owner ? owner->GetLastUsedCapability() : std::nullopt;
    if (!last) return S_OK;
    std::size_t item = 0;
    bool found = false;
    {
        const std::lock_guard lock(stateMutex);
        // The search stays within the selected row, so a last used device that belongs to another
        // method is not found and item 0 is reported.
        found = capabilityTable->selectedRow >= 0 &&
                capabilityTable->FindEntry(static_cast<std::size_t>(capabilityTable->selectedRow),
                                           *last, &item) == 0;
    }
    if (found) {
        *pdwSelectedItem = static_cast<DWORD>(item);
        // Stores the reported item in the table too, so both agree. The call locks layoutMutex
        // again on this thread, which therefore has to be recursive, and it needs stateMutex,
        // which is why the search above released it first.
        SetComboBoxSelectedValueInternal(kDevices, static_cast<DWORD>(item));
    }
    return S_OK;
}

HRESULT MFACredential::GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem)
{
    nc::logging::xtrace("kestrov::MFACredential::GetComboBoxValueAtInternal", "(",
                        "dwFieldID=", dwFieldID, ", dwItem=", dwItem, ")");
    const std::lock_guard layout(layoutMutex);
    if (ppszItem == nullptr || dwFieldID >= fields.size()) return E_INVALIDARG;
    *ppszItem = nullptr;
    auto* list = dynamic_cast<CredentialFieldCombobox*>(fields[dwFieldID].get());
    // A field that is not a list, or an item past its end, gives S_OK with a null string.
    if (list == nullptr || dwItem >= list->GetSize()) return S_OK;
    // The string is a copy allocated with CoTaskMemAlloc, which the caller has to free.
    return SHStrDupW(list->GetElementAt(dwItem).c_str(), ppszItem);
}

HRESULT MFACredential::SetComboBoxSelectedValueInternal(DWORD dwFieldID, DWORD dwSelectedItem)
{
    nc::logging::xtrace("kestrov::MFACredential::SetComboBoxSelectedValueInternal", "(",
                        "dwFieldID=", dwFieldID, ", dwSelectedItem=", dwSelectedItem, ")");
    const std::lock_guard layout(layoutMutex);
    const CapabilityTable table = _capabilityTableSnapshot();
    if (table.rows.empty()) return S_OK;

    if (dwFieldID == kDevices) {
        {
            const std::lock_guard lock(stateMutex);
            // The item is checked against the live table under the same lock that stores it; one
            // out of range leaves the selection unchanged.
            if (capabilityTable->selectedRow >= 0 &&
                dwSelectedItem < capabilityTable->GetEntryCount(
                                     static_cast<std::size_t>(capabilityTable->selectedRow)))
                capabilityTable->selectedItem = static_cast<int>(dwSelectedItem);
        }
        _setFocus();
        return S_OK;
    }
    // Choosing the current method again changes nothing, so the device stays: with row 1 and item
    // 2 selected, a repeated report of row 1 does not go back to item 0.
    if (dwFieldID != kMethods || dwSelectedItem >= table.rows.size() ||
        static_cast<int>(dwSelectedItem) == table.selectedRow)
        return S_OK;

    const std::shared_ptr<User> owner = getUser();
    const auto [lastItem, lastRow] = owner ? getCapabilityTableLastUsedMFA(*owner, table)
                                           : std::pair<std::size_t, std::size_t>{0, 0};
    const int row = static_cast<int>(dwSelectedItem);
    // The last used device is restored just for its own method: if it was row 1, item 2, choosing
    // row 1 selects item 2 and choosing row 0 selects item 0.
    const int item = dwSelectedItem == lastRow ? static_cast<int>(lastItem) : 0;
    HRESULT hr = S_OK;
    {
        // The block closes the transaction before the focus is set below.
        uiManager._startTransactionalMode();
        const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
        hr = _onSecondFactorSelected(row, item);
    }
    _setFocus();
    return hr;
}

}  // namespace kestrov
