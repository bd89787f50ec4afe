// What the tiles that never hand Windows a credential (the error, password-reset and reset-page
// change-password tiles) answer to LogonUI's list questions: they have no lists.
#pragma once

#include "platform/credentialprovider.h"

namespace kestrov::status_tile {

// No items, none selected.
inline HRESULT noComboBoxItems(DWORD* pcItems, DWORD* pdwSelectedItem)
{
    if (pcItems != nullptr) *pcItems = 0;
    if (pdwSelectedItem != nullptr) *pdwSelectedItem = 0;
    return S_OK;
}

// A null item; a null out pointer is E_INVALIDARG.
inline HRESULT noComboBoxItem(LPWSTR* ppszItem)
{
    if (ppszItem == nullptr) return E_INVALIDARG;
    *ppszItem = nullptr;
    return S_OK;
}

}  // namespace kestrov::status_tile
