// The run-time loaded "netapi32" library: the Azure AD join information, which tells whether the
// computer is joined to Azure AD.
#pragma once

#include <memory>

#include "platform/netapi32.h"
#include "runtime/dynamic_library.h"

class NetApi32Lib final : public nc::library::DynamicLibrary {
public:
    // Loads "netapi32" and resolves its functions; throws nc::library::UnableToLoadLibrarydException.
    NetApi32Lib();

    NetGetAadJoinInformationFunction NetGetAadJoinInformation = nullptr;
    NetFreeAadJoinInformationFunction NetFreeAadJoinInformation = nullptr;

protected:
    void resolveFunctions() override;
};

namespace nc::domain {

// The registry's NetApi32Lib, loaded on the first call.
std::shared_ptr<NetApi32Lib> getNetApi32Lib(nc::library::LibraryRegistry& registry);

}  // namespace nc::domain
