// The module's reference counter and handle. Every live COM object of the library (class factory,
// providers, tiles) holds one count from its constructor to its destructor, and so does every
// LockServer(TRUE) until the matching LockServer(FALSE) and every thread of the module while it
// runs (runtime/module_thread.h, which holds the counter); DllCanUnloadNow answers S_OK only at 0.
#pragma once

#include <cstdint>

#include "platform/windows_types.h"

// Atomic increment, then the debugger line "** DLL -> Counter after DllAddRef: <count>".
void DllAddRef();
// Atomic decrement, then the debugger line "** DLL -> Counter after DllRelease: <count>".
void DllRelease();

namespace kestrov {

// The counter as it is now.
std::int32_t moduleReferenceCount() noexcept;

// The handle DllMain received last (null before its first call); resources are found through it.
HINSTANCE moduleInstance() noexcept;
void setModuleInstance(HINSTANCE instance) noexcept;

}  // namespace kestrov
