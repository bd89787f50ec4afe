// The HRESULT of a Windows call that failed, from its last error. A call that failed without
// setting one (last error 0) must not pass as success, so such a failure is E_FAIL.
#pragma once

#include "platform/windows_types.h"

namespace kestrov::security {

constexpr HRESULT failureFromLastError(DWORD lastError) noexcept
{
    const HRESULT result = HRESULT_FROM_WIN32(lastError);
    return FAILED(result) ? result : E_FAIL;
}

}  // namespace kestrov::security
