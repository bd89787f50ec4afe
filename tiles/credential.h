// kestrov::Credential: the base of the system's tiles. So far it holds what the provider frame
// and the fallback provider's crash tile need of it: the field-descriptor accessors that answer
// LogonUI's GetFieldDescriptorCount and GetFieldDescriptorAt, and the template every tile is
// made through.
#pragma once

#include <memory>
#include <utility>

#include "com/com_share.h"
#include "platform/credentialprovider.h"
#include "runtime/scope_trace.h"

namespace kestrov {

class Credential {
public:
    // 43.
    static DWORD getFieldDescriptorCount() noexcept;

    // A copy of descriptor `index` of FIELD_DESCRIPTORS that LogonUI owns and frees with
    // CoTaskMemFree, its label localized for the edit fields (getFieldLabel). Before Windows 8 the
    // OTP field (17) is described as an edit field instead of a password field. An index of 43 or
    // more, or a null `out`, gives E_INVALIDARG with `out` untouched; failed allocations are
    // reported as copyFieldDescriptor does.
    static HRESULT getFieldDescriptor(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out);

    // Makes a tile: constructs T from `arguments`, puts it under a shared pointer that holds its
    // first COM reference (the last share calls Release), runs its initialize and, when that did
    // not fail, its initializeUI(false). Returns the tile with the result of the last step, also
    // when that is a failure; the caller drops a tile that failed. A constructor's exception
    // leaves nothing behind.
    template <typename T, typename... Arguments>
    static std::pair<std::shared_ptr<T>, HRESULT> create(Arguments&&... arguments)
    {
        const nc::logging::ScopeTrace trace(nc::logging::DEBUG, "kestrov::Credential::create");
        std::shared_ptr<T> tile = adoptComReference(new T(std::forward<Arguments>(arguments)...));
        HRESULT result = tile->initialize();
        if (SUCCEEDED(result)) result = tile->initializeUI(false);
        return {std::move(tile), result};
    }
};

}  // namespace kestrov
