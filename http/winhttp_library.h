// The run-time loaded "winhttp" library: the machine's and the current user's proxy settings.
#pragma once

#include <memory>

#include "platform/winhttp.h"
#include "runtime/dynamic_library.h"

class WinHTTPDLL final : public nc::library::DynamicLibrary {
public:
    // Loads "winhttp" and resolves its functions; throws nc::library::UnableToLoadLibrarydException.
    WinHTTPDLL();

    WinHttpGetDefaultProxyConfigurationFunction WinHttpGetDefaultProxyConfiguration = nullptr;
    WinHttpGetIEProxyConfigForCurrentUserFunction WinHttpGetIEProxyConfigForCurrentUser = nullptr;

protected:
    void resolveFunctions() override;
};

namespace nc::http {

// The process registry's WinHTTPDLL, loaded on the first call that finds the library complete;
// throws nc::library::UnableToLoadLibrarydException until then.
std::shared_ptr<WinHTTPDLL> getWinHTTPDLL();

}  // namespace nc::http
