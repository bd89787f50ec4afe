/*
 * Loads the DPAPI-NG functions from the "ncrypt" library into typed pointers and shares one
 * instance through the library registry.
 */
#include "storage/ncrypt/ncrypt_library.h"

#include <string>

namespace kestrov::ncryptutil {
namespace {

// The library's name, also its key in the library registry.
const std::string kNcryptLibrary = "ncrypt";

}  // namespace

// loadFunctions must run in this body, not in the base constructor: there the override below would
// not be reached yet, and the members' nullptr initialisers would afterwards wipe whatever had
// been resolved.
NcryptDLL::NcryptDLL() : DynamicLibrary(kNcryptLibrary) { loadFunctions(); }

void NcryptDLL::resolveFunctions()
{
    NCryptCreateProtectionDescriptor = getFunction<NCryptCreateProtectionDescriptorFunction>(
        "NCryptCreateProtectionDescriptor");
    NCryptCloseProtectionDescriptor =
        getFunction<NCryptCloseProtectionDescriptorFunction>("NCryptCloseProtectionDescriptor");
    NCryptGetProtectionDescriptorInfo = getFunction<NCryptGetProtectionDescriptorInfoFunction>(
        "NCryptGetProtectionDescriptorInfo");
    NCryptProtectSecret = getFunction<NCryptProtectSecretFunction>("NCryptProtectSecret");
    NCryptUnprotectSecret = getFunction<NCryptUnprotectSecretFunction>("NCryptUnprotectSecret");
}

std::shared_ptr<NcryptDLL> GetNcryptDLL(nc::library::LibraryRegistry& registry)
{
    return nc::library::getOrCreateLibrary<NcryptDLL>(registry, kNcryptLibrary);
}

}  // namespace kestrov::ncryptutil
