/*
 * Binds the Azure AD join functions of netapi32 at run time, and hands out the library object
 * through a registry under the same name it is loaded by.
 */
#include "directory/domain/netapi32_library.h"

namespace {

constexpr const char* kLibraryName = "netapi32";

}  // namespace

// Loading starts in this constructor because a virtual call made from the base constructor would
// not reach the resolveFunctions override, and the pointers' null initializers would run after it.
NetApi32Lib::NetApi32Lib() : DynamicLibrary(kLibraryName) { loadFunctions(); }

void NetApi32Lib::resolveFunctions()
{
    NetGetAadJoinInformation =
        getFunction<NetGetAadJoinInformationFunction>("NetGetAadJoinInformation");
    NetFreeAadJoinInformation =
        getFunction<NetFreeAadJoinInformationFunction>("NetFreeAadJoinInformation");
}

namespace nc::domain {

std::shared_ptr<NetApi32Lib> getNetApi32Lib(nc::library::LibraryRegistry& registry)
{
    return nc::library::getOrCreateLibrary<NetApi32Lib>(registry, kLibraryName);
}

}  // namespace nc::domain
