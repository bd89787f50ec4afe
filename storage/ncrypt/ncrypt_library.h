// kestrov::ncryptutil::NcryptDLL: the DPAPI-NG functions of the key storage library "ncrypt",
// loaded at run time once per process through the library registry.
#pragma once

#include <memory>

#include "platform/ncrypt_protect.h"
#include "runtime/dynamic_library.h"

namespace kestrov::ncryptutil {

class NcryptDLL final : public nc::library::DynamicLibrary {
public:
    // Loads "ncrypt" and resolves the five functions; any of them missing fails the whole load
    // with nc::library::UnableToLoadLibrarydException.
    NcryptDLL();

    NCryptCreateProtectionDescriptorFunction NCryptCreateProtectionDescriptor = nullptr;
    NCryptCloseProtectionDescriptorFunction NCryptCloseProtectionDescriptor = nullptr;
    // Resolved so that a library without it counts as broken; never called.
    NCryptGetProtectionDescriptorInfoFunction NCryptGetProtectionDescriptorInfo = nullptr;
    NCryptProtectSecretFunction NCryptProtectSecret = nullptr;
    NCryptUnprotectSecretFunction NCryptUnprotectSecret = nullptr;

protected:
    void resolveFunctions() override;
};

// The registry's NcryptDLL, loaded on the first call. A failed load registers nothing and
// reaches the caller, so a later call tries again.
std::shared_ptr<NcryptDLL> GetNcryptDLL(nc::library::LibraryRegistry& registry);

}  // namespace kestrov::ncryptutil
