#include "com/module_references.h"

#include <atomic>
#include <string>

#include "com/debug_output.h"

namespace {

std::atomic<std::int32_t> moduleCounter{0};
std::atomic<HINSTANCE> moduleHandle{nullptr};

}  // namespace

void DllAddRef()
{
    ++moduleCounter;
    // Read again: under concurrent calls the line may show a later value.
    kestrov::debugOutput("** DLL -> Counter after DllAddRef: " +
                         std::to_string(moduleCounter.load()));
}

void DllRelease()
{
    --moduleCounter;
    kestrov::debugOutput("** DLL -> Counter after DllRelease: " +
                         std::to_string(moduleCounter.load()));
}

namespace kestrov {

std::int32_t moduleReferenceCount() noexcept { return moduleCounter.load(); }

HINSTANCE moduleInstance() noexcept { return moduleHandle.load(); }

void setModuleInstance(HINSTANCE instance) noexcept { moduleHandle.store(instance); }

}  // namespace kestrov
