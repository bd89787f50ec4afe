/*
 * Opens a USB key through libfido2 and keeps the CTAP2 information that has_extension searches.
 * The constructor only allocates the device structure; connect opens it and fills info_. A key
 * that only speaks U2F connects successfully but leaves info_ null, so it has no extensions.
 */
#include "devices/fido/usb_device.h"

#include <fido.h>

#include "devices/fido/fido_exception.h"
#include "devices/fido/fido_init.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/tile_lock_check.h"

namespace nc::fido {
namespace {

fido_dev_t* newDevice()
{
    detail::initialiseFidoLibrary();
    fido_dev_t* device = fido_dev_new();
    // fido_dev_new reports failure only by null, so there is no libfido2 error code to pass on.
    if (device == nullptr)
        throwFidoException("fido_dev_new", FIDO_OK, "Unable to create device structure");
    return device;
}

}  // namespace

Device::Device(const DeviceInfo& info) : Fido2Device(newDevice(), info.path)
{
    QV_TRACE(logging::DEBUG);
}

Device::~Device() { fido_cbor_info_free(&info_); }

void Device::connect()
{
    QV_TRACE(logging::DEBUG);
    checkNoTileLockHeld("FIDO2 device call");
    if (const int r = fido_dev_open(device(), path().c_str()); r != FIDO_OK) {
        logFidoError(r, "fido_dev_open");
        throwFidoException("fido_dev_open", r, "Unable to access device at " + path());
    }
    // Drops what an earlier connect read and sets info_ to null, so a reconnect neither leaks it
    // nor shows one key's extensions for another.
    fido_cbor_info_free(&info_);
    // A key that only speaks U2F has no CTAP2 information to give: asking would fail its open, and
    // discovery must be able to open it to leave it out.
    if (!fido_dev_is_fido2(device())) {
        logging::debug("The device at ", path(), " only speaks U2F");
        return;
    }
    info_ = fido_cbor_info_new();
    if (info_ == nullptr) {
        fido_dev_close(device());
        throwFidoException("fido_cbor_info_new", FIDO_OK, "Unable to create device info structure");
    }
    // The key is already open here, so a failure has to close it as well as free the unfilled
    // information before throwing.
    if (const int r = fido_dev_get_cbor_info(device(), info_); r != FIDO_OK) {
        fido_cbor_info_free(&info_);
        fido_dev_close(device());
        logFidoError(r, "fido_dev_get_cbor_info");
        throwFidoException("fido_dev_get_cbor_info", r, "Unable to get info from device");
    }
}

bool Device::has_extension(std::string_view name) const
{
    if (info_ == nullptr) return false;
    char** extensions = fido_cbor_info_extensions_ptr(info_);
    const std::size_t count = fido_cbor_info_extensions_len(info_);
    for (std::size_t i = 0; i < count; ++i)
        if (extensions[i] != nullptr && name == extensions[i]) return true;
    return false;
}

}  // namespace nc::fido
