/*
 * Binds two WinHTTP proxy functions at run time and shares one loaded instance through the library
 * registry, under the same name it is loaded by.
 */
#include "http/winhttp_library.h"

namespace {

constexpr const char* kLibraryName = "winhttp";

}  // namespace

// A virtual call made in the base constructor would not reach this class's resolveFunctions.
WinHTTPDLL::WinHTTPDLL() : DynamicLibrary(kLibraryName) { loadFunctions(); }

void WinHTTPDLL::resolveFunctions()
{
    WinHttpGetDefaultProxyConfiguration = getFunction<WinHttpGetDefaultProxyConfigurationFunction>(
        "WinHttpGetDefaultProxyConfiguration");
    WinHttpGetIEProxyConfigForCurrentUser =
        getFunction<WinHttpGetIEProxyConfigForCurrentUserFunction>(
            "WinHttpGetIEProxyConfigForCurrentUser");
}

namespace nc::http {

std::shared_ptr<WinHTTPDLL> getWinHTTPDLL()
{
    return nc::library::getOrCreateLibrary<WinHTTPDLL>(nc::library::getLibraryRegistry(),
                                                       kLibraryName);
}

}  // namespace nc::http
