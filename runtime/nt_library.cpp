/*
 * Binds ntdll at run time: constructing the library object loads it and looks up its function, and
 * the accessor obtains the object through a registry.
 */
#include "runtime/nt_library.h"

namespace {

constexpr const char* kLibraryName = "ntdll";

}  // namespace

NTLib::NTLib() : DynamicLibrary(kLibraryName) { loadFunctions(); }

void NTLib::resolveFunctions()
{
    RtlGetVersion = getFunction<RtlGetVersionFunction>("RtlGetVersion");
}

namespace sysinfo {

std::shared_ptr<NTLib> _getNTLib(nc::library::LibraryRegistry& registry)
{
    return nc::library::getOrCreateLibrary<NTLib>(registry, kLibraryName);
}

}  // namespace sysinfo
