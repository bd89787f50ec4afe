/*
 * Reads a field's state and then the value its type has, and copies the answers to the tile's
 * screen. Each read hands FieldCalls::call two lambdas: the first calls the tile, the second
 * describes the answer for the record. The second also does real work, as it takes over the string
 * or bitmap and fills the local that the screen update uses afterwards. A failed read leaves what
 * the screen showed before.
 */
#include "tools/logonui/field_reads.h"

#include <vector>

#include "platform/wingdi.h"
#include "tools/logonui/call_log.h"

namespace qvlogonui {

ComboBoxCount readComboBoxCount(ICredentialProviderCredential* tile, DWORD fieldId,
                                FieldCalls& calls)
{
    ComboBoxCount answer;
    answer.result = calls.call(
        "GetComboBoxValueCount", fieldId, {},
        [&] { return tile->GetComboBoxValueCount(fieldId, &answer.count, &answer.selected); },
        [&] {
            return std::to_string(answer.count) + " item(s), item " +
                   std::to_string(answer.selected) + " selected";
        });
    return answer;
}

ComboBoxItem readComboBoxItem(ICredentialProviderCredential* tile, DWORD fieldId, DWORD item,
                              FieldCalls& calls)
{
    ComboBoxItem answer;
    LPWSTR value = nullptr;
    answer.result = calls.call(
        "GetComboBoxValueAt", fieldId, "item " + std::to_string(item),
        [&] { return tile->GetComboBoxValueAt(fieldId, item, &value); },
        [&] {
            // A null string after a success leaves `text` as none, so a caller can tell it from an
            // empty item.
            if (value == nullptr) return std::string("null");
            // takeString frees the string, so `value` must not be used after this; the quoted text
            // comes from the copy.
            answer.text = calls.takeString(value, CPFT_COMBOBOX);
            return qvlogonui::quoted(*answer.text);
        });
    return answer;
}

void readField(ICredentialProviderCredential* tile, const FieldDescriptor& descriptor,
               TileScreen& screen, FieldCalls& calls)
{
    const DWORD id = descriptor.id;
    // Binds the field's id, so that every change below lands on the field being read.
    const auto update = [&](auto&& change) { screen.change(id, change); };

    // These starting values are what the screen gets if the tile reports success without writing
    // its out-parameters.
    auto state = CPFS_HIDDEN;
    auto interactive = CPFIS_NONE;
    const HRESULT stated = calls.call(
        "GetFieldState", id, {}, [&] { return tile->GetFieldState(id, &state, &interactive); },
        [&] { return fieldStateText(state) + ", " + interactiveStateText(interactive); });
    if (SUCCEEDED(stated))
        update([&](FieldView& field) {
            field.state = state;
            field.interactive = interactive;
        });

    // Runs even when GetFieldState failed: the value is read independently of the state.
    switch (descriptor.type) {
    case CPFT_LARGE_TEXT:
    case CPFT_SMALL_TEXT:
    case CPFT_COMMAND_LINK:
    case CPFT_EDIT_TEXT:
    case CPFT_PASSWORD_TEXT: {
        LPWSTR value = nullptr;
        std::string text;
        const HRESULT read = calls.call(
            "GetStringValue", id, {}, [&] { return tile->GetStringValue(id, &value); },
            [&] {
                if (value == nullptr) return std::string("null");
                text = calls.takeString(value, descriptor.type);
                return qvlogonui::quoted(text);
            });
        // `text` is still empty here if the tile succeeded with a null string, so the field then
        // shows empty text.
        if (SUCCEEDED(read)) update([&](FieldView& field) { field.text = text; });
        break;
    }
    case CPFT_TILE_IMAGE: {
        HBITMAP bitmap = nullptr;
        std::optional<BitmapSize> size;
        const HRESULT read = calls.call(
            "GetBitmapValue", id, {}, [&] { return tile->GetBitmapValue(id, &bitmap); },
            [&] {
                // Measured before the bitmap is deleted; only the size is kept for the screen,
                // never the handle.
                size = bitmapSize(bitmap);
                if (size) DeleteObject(bitmap);
                return bitmapText(size);
            });
        if (SUCCEEDED(read)) update([&](FieldView& field) { field.bitmap = size; });
        break;
    }
    case CPFT_CHECKBOX: {
        BOOL checked = FALSE;
        LPWSTR label = nullptr;
        std::string text;
        const HRESULT read = calls.call(
            "GetCheckboxValue", id, {},
            [&] { return tile->GetCheckboxValue(id, &checked, &label); },
            [&] {
                // Called without a null check, unlike the text fields above: takeString answers ""
                // for a null label.
                text = calls.takeString(label, CPFT_CHECKBOX);
                return checkboxText(checked != FALSE, text);
            });
        if (SUCCEEDED(read))
            update([&](FieldView& field) {
                // A BOOL counts as true for any non-zero value, hence the comparison with FALSE.
                field.checked = checked != FALSE;
                field.text = text;
            });
        break;
    }
    case CPFT_COMBOBOX: {
        const ComboBoxCount counted = readComboBoxCount(tile, id, calls);
        // Without a count there is nothing to loop over, and the items shown before stay.
        if (FAILED(counted.result)) break;
        std::vector<std::string> items;
        for (DWORD item = 0; item < counted.count; ++item) {
            const ComboBoxItem read = readComboBoxItem(tile, id, item, calls);
            // A failed item ends the reading, but the items before it are still shown: with a
            // count of 3 and a failure at item 1, the list holds item 0 alone.
            if (FAILED(read.result)) break;
            // A null item is kept as an empty entry, so that positions in the list go on matching
            // the tile's item numbers and `selectedItem`.
            items.push_back(read.text.value_or(std::string()));
        }
        // Replaces the list and the selection in one change, after the last GetComboBoxValueAt
        // call.
        update([&](FieldView& field) {
            field.items = items;
            field.selectedItem = counted.selected;
        });
        break;
    }
    case CPFT_SUBMIT_BUTTON: {
        DWORD adjacent = 0;
        const HRESULT read = calls.call(
            "GetSubmitButtonValue", id, {},
            [&] { return tile->GetSubmitButtonValue(id, &adjacent); },
            [&] { return adjacentFieldText(adjacent); });
        if (SUCCEEDED(read)) update([&](FieldView& field) { field.submitAdjacentTo = adjacent; });
        break;
    }
    // Other types have no value to read; the state applied above is all they get.
    default:
        break;
    }
}

}  // namespace qvlogonui
