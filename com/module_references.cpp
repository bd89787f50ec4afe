/*
 * Keeps the module's reference count and its instance handle, both atomic so that threads need no
 * lock. The count lives in the runtime's shared counter, while the handle is held here.
 */
#include "com/module_references.h"

#include <atomic>
#include <string>

#include "com/debug_output.h"
#include "runtime/module_thread.h"

namespace {

// Null until setModuleInstance stores a handle.
std::atomic<HINSTANCE> moduleHandle{nullptr};

}  // namespace

void DllAddRef()
{
    // Bound by reference, so the increment reaches the same counter that moduleReferenceCount
    // reads.
    std::atomic<std::int32_t>& moduleCounter = nc::moduleReferenceCounter();
    ++moduleCounter;
    // Read again: under concurrent calls the line may show a later value.
    kestrov::debugOutput("** DLL -> Counter after DllAddRef: " +
                         std::to_string(moduleCounter.load()));
}

void DllRelease()
{
    std::atomic<std::int32_t>& moduleCounter = nc::moduleReferenceCounter();
    --moduleCounter;
    kestrov::debugOutput("** DLL -> Counter after DllRelease: " +
                         std::to_string(moduleCounter.load()));
}

namespace kestrov {

std::int32_t moduleReferenceCount() noexcept { return nc::moduleReferenceCounter().load(); }

HINSTANCE moduleInstance() noexcept { return moduleHandle.load(); }

void setModuleInstance(HINSTANCE instance) noexcept { moduleHandle.store(instance); }

}  // namespace kestrov
