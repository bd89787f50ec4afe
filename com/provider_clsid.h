// The CLSID under which LogonUI finds the provider: the class factory answers for it, and code
// that names the provider elsewhere (serializations, filters) takes it from here.
#pragma once

#include "platform/windows_types.h"

namespace kestrov {

// {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}
GUID GetProviderClsid() noexcept;

}  // namespace kestrov
