#include "machine/sessions/winsta_library.h"

namespace kestrov::rs {
namespace {

// The library's name, also its key in the library registry.
const std::string kWinstaLibrary = "winsta";

}  // namespace

WinstaDLL::WinstaDLL() : DynamicLibrary(kWinstaLibrary) { loadFunctions(); }

void WinstaDLL::resolveFunctions()
{
    WinStationQueryInformationW =
        getFunction<WinStationQueryInformationWFunction>("WinStationQueryInformationW");
}

std::shared_ptr<WinstaDLL> _getWinstaDLL(nc::library::LibraryRegistry& registry)
{
    return nc::library::getOrCreateLibrary<WinstaDLL>(registry, kWinstaLibrary);
}

}  // namespace kestrov::rs
