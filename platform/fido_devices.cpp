// libfido2's device discovery and open as the simulated machine's: the manifest lists the
// machine's plugged USB security keys (platform/sim/security_keys.h), not the Linux host's, and
// the open gives a "qvsim-hid:" device the keys' USB front end before libfido2's own open runs.
// Everything else is libfido2's: its CTAPHID framing, CBOR, PIN protocol and parsing.
//
// These two definitions win over libfido2's by load order: every program that links libfido2
// loads libqvplatform.so before it (qv_load_platform_first in cmake/QvTargets.cmake), and a
// module loaded later binds to the first definition in the program's load order.
#include <dlfcn.h>
#include <fido.h>

#include <cstring>

#include "platform/sim/machine.h"
#include "platform/sim/security_key_hid.h"
#include "platform/sim/security_key_state.h"

namespace {

const fido_dev_io_t kUsbFrontEnd{
    qvsim::detail::keys::hidOpen,
    qvsim::detail::keys::hidClose,
    qvsim::detail::keys::hidRead,
    qvsim::detail::keys::hidWrite,
};

using OpenFunction = int (*)(fido_dev_t*, const char*);

// libfido2's own open: looked up in libfido2 itself (already loaded, as libqvplatform.so links
// it), so that this file's definition does not find itself.
OpenFunction libfido2Open()
{
    static const OpenFunction open = [] {
        void* library = dlopen("libfido2.so.1", RTLD_NOW | RTLD_NOLOAD);
        return library != nullptr ? reinterpret_cast<OpenFunction>(dlsym(library, "fido_dev_open"))
                                  : nullptr;
    }();
    return open;
}

}  // namespace

extern "C" int fido_dev_info_manifest(fido_dev_info_t* list, size_t size, size_t* found)
{
    if (const auto error = qvsim::takeFailure("fido_dev_info_manifest"))
        return static_cast<int>(*error);
    if (list == nullptr || found == nullptr) return FIDO_ERR_INVALID_ARGUMENT;
    *found = 0;
    for (const auto& key : qvsim::detail::keys::pluggedUsbKeyDetails()) {
        if (*found == size) break;
        const std::string path = qvsim::detail::keys::kHidPathPrefix + key.name;
        const int result = fido_dev_info_set(list, *found, path.c_str(), key.manufacturer.c_str(),
                                             key.product.c_str(), &kUsbFrontEnd, nullptr);
        if (result != FIDO_OK) return result;
        ++*found;
    }
    return FIDO_OK;
}

extern "C" int fido_dev_open(fido_dev_t* device, const char* path)
{
    if (const auto error = qvsim::takeFailure("fido_dev_open")) return static_cast<int>(*error);
    const OpenFunction open = libfido2Open();
    if (open == nullptr) return FIDO_ERR_INTERNAL;
    const char* prefix = qvsim::detail::keys::kHidPathPrefix;
    if (device != nullptr && path != nullptr &&
        std::strncmp(path, prefix, std::strlen(prefix)) == 0)
        if (const int result = fido_dev_set_io_functions(device, &kUsbFrontEnd); result != FIDO_OK)
            return result;
    return open(device, path);
}
