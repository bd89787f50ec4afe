// Stand-ins, until the routines that read the environment land (tiles/credential_environment.cpp),
// for the two of them the tile base needs to link: weak, so the real definitions replace them.
// Remove this file once that source is in the library.
#include "tiles/credential.h"

namespace kestrov {

__attribute__((weak)) HRESULT Credential::_getPassword(nc::SecureWString& password)
{
    return GetStringValueInternal(toIndex(FieldId::Password), password);
}

__attribute__((weak)) HRESULT Credential::_toggleRetryBtn(bool show)
{
    if (cpus == CPUS_CREDUI) return S_OK;
    constexpr DWORD kRetry = toIndex(FieldId::Retry);
    HRESULT hr = S_OK;
    if (show) {
        const std::u16string title = _getRetryButtonTitle();
        hr = SetStringValueInternal(kRetry, title.c_str(), true);
    }
    if (SUCCEEDED(hr))
        hr = setFieldState(kRetry, show ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN, CPFIS_NONE,
                           true);
    return hr;
}

}  // namespace kestrov
