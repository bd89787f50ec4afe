// The run-time loaded "winsta" library: WinStationQueryInformationW, which tells the address of
// the Remote Desktop client. Only the session queries of this folder use it.
#pragma once

#include <memory>

#include "platform/winsta.h"
#include "runtime/dynamic_library.h"

namespace kestrov::rs {

class WinstaDLL final : public nc::library::DynamicLibrary {
public:
    // Loads "winsta" and resolves its function; throws nc::library::UnableToLoadLibrarydException.
    WinstaDLL();

    WinStationQueryInformationWFunction WinStationQueryInformationW = nullptr;

protected:
    void resolveFunctions() override;
};

// The registry's WinstaDLL, loaded on the first call. A failed load registers nothing and
// reaches the caller, so a later call tries again.
std::shared_ptr<WinstaDLL> _getWinstaDLL(nc::library::LibraryRegistry& registry);

}  // namespace kestrov::rs
