// LogonUI's reads of a tile's fields, shared by the session (session.h) and the driver of a single
// tile (tile_driver.h): GetFieldState and, by field type, GetStringValue, GetBitmapValue,
// GetCheckboxValue, GetComboBoxValueCount/At or GetSubmitButtonValue, each answer applied to the
// tile's screen. Every string and bitmap received with a success is freed, as LogonUI frees them
// (after a failure LogonUI takes nothing).
//
// The caller decides how a call is recorded and what an exception leaving the tile does, and
// frees the strings (FieldCalls).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/credentialprovider.h"
#include "tools/logonui/tile_screen.h"

namespace qvlogonui {

// How the reads reach the tile.
class FieldCalls {
public:
    // Runs `call`, recorded as the tile's `method` about `fieldId` with `arguments`; `output`
    // describes the out-parameters after a call that succeeded.
    virtual HRESULT call(const char* method, DWORD fieldId, std::string arguments,
                         const std::function<HRESULT()>& call,
                         const std::function<std::string()>& output) = 0;
    // Frees a string the tile handed out and returns the text shown of it ("" for null).
    virtual std::string takeString(LPWSTR text, CREDENTIAL_PROVIDER_FIELD_TYPE type) = 0;

protected:
    ~FieldCalls() = default;
};

// What a combo-box count answered.
struct ComboBoxCount {
    HRESULT result = E_FAIL;
    DWORD count = 0;
    DWORD selected = 0;
};

// What a combo-box item read answered; `text` is none when the tile handed out a null string.
struct ComboBoxItem {
    HRESULT result = E_FAIL;
    std::optional<std::string> text;
};

// The state and the value of one field, applied to `screen`.
void readField(ICredentialProviderCredential* tile, const FieldDescriptor& descriptor,
               TileScreen& screen, FieldCalls& calls);

// GetComboBoxValueCount and GetComboBoxValueAt alone.
ComboBoxCount readComboBoxCount(ICredentialProviderCredential* tile, DWORD fieldId,
                                FieldCalls& calls);
ComboBoxItem readComboBoxItem(ICredentialProviderCredential* tile, DWORD fieldId, DWORD item,
                              FieldCalls& calls);

}  // namespace qvlogonui
