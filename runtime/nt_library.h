// The run-time loaded "ntdll" library: RtlGetVersion, which the system information reads the
// operating system's version record with.
#pragma once

#include <memory>

#include "platform/ntdll.h"
#include "runtime/dynamic_library.h"

class NTLib final : public nc::library::DynamicLibrary {
public:
    // Loads "ntdll" and resolves its functions; throws nc::library::UnableToLoadLibrarydException.
    NTLib();

    RtlGetVersionFunction RtlGetVersion = nullptr;

protected:
    void resolveFunctions() override;
};

namespace sysinfo {

// The registry's NTLib, loaded on the first call.
std::shared_ptr<NTLib> _getNTLib(nc::library::LibraryRegistry& registry);

}  // namespace sysinfo
