/*
 * Lets libfido2 drive a card in a reader as if it were one of its own devices. The constructor
 * describes the reader to libfido2 together with the I/O and transport callbacks, and connect()
 * makes libfido2 call them: first fido_nfc_open with the reader's name, then the INIT exchange. A
 * failed open comes back through a per-thread slot, since its exception must not pass through C
 * frames.
 */
#include "devices/fido/nfc_device.h"

#include <fido.h>

#include <exception>

#include "devices/fido/fido_exception.h"
#include "devices/fido/fido_init.h"
#include "devices/fido/nfc_framing.h"
#include "devices/fido/nfc_io.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/tile_lock_check.h"

namespace nc::fido {
namespace {

namespace io = custom_ctap::libfido2_functions;

// libfido2's one-entry list, freed on every way out.
class SingleDeviceInfo {
public:
    SingleDeviceInfo()
    {
        list_ = fido_dev_info_new(1);
        if (list_ == nullptr)
            throwFidoException("fido_dev_info_new", FIDO_OK, "Unable to create device info structure");
    }
    ~SingleDeviceInfo() { fido_dev_info_free(&list_, 1); }
    SingleDeviceInfo(const SingleDeviceInfo&) = delete;
    SingleDeviceInfo& operator=(const SingleDeviceInfo&) = delete;

    fido_dev_info_t* get() const noexcept { return list_; }

private:
    fido_dev_info_t* list_ = nullptr;
};

fido_dev_t* newNfcDevice(const std::string& readerName)
{
    detail::initialiseFidoLibrary();
    // Both tables are filled by position: open, close, read, write here, and rx before tx below.
    static const fido_dev_io_t nfcIo{&io::fido_nfc_open, &io::fido_nfc_close, &io::fido_nfc_read,
                                     &io::fido_nfc_write};
    static const fido_dev_transport_t nfcTransport{&io::fido_nfc_rx, &io::fido_nfc_tx};

    const SingleDeviceInfo info;
    if (const int r = fido_dev_info_set(info.get(), 0, readerName.c_str(), "Quorvane",
                                        "Quorvane NFC device", &nfcIo, &nfcTransport);
        r != FIDO_OK) {
        logFidoError(r, "fido_dev_info_set");
        throwFidoException("fido_dev_info_set", r, "Unable to set device info");
    }
    // The one-entry list is freed when this function returns, while the device lives on and passes
    // to the Fido2Device base.
    fido_dev_t* device = fido_dev_new_with_info(fido_dev_info_ptr(info.get(), 0));
    if (device == nullptr)
        throwFidoException("fido_dev_new", FIDO_OK, "Unable to create device structure");
    return device;
}

}  // namespace

NfcDevice::NfcDevice(const DeviceInfo& info) : Fido2Device(newNfcDevice(info.path), info.path)
{
    QV_TRACE(logging::DEBUG);
}

void NfcDevice::connect()
{
    QV_TRACE(logging::DEBUG);
    checkNoTileLockHeld("FIDO2 device call");
    // Discards whatever an earlier open on this thread left, so that the exception found below can
    // only come from this call.
    custom_ctap::detail::takeOpenFailure();
    const int r = fido_dev_open_with_info(device());
    // The open function keeps its exception aside rather than throw through libfido2.
    if (std::exception_ptr failure = custom_ctap::detail::takeOpenFailure())
        std::rethrow_exception(failure);
    // An error without a kept exception means that a step other than the open function failed,
    // such as the INIT exchange.
    if (r != FIDO_OK) {
        logFidoError(r, "fido_dev_open");
        throwFidoException("fido_dev_open", r, "Unable to access device at " + path());
    }
}

bool NfcDevice::get_touch_status(int step, int timeoutMs)
{
    if (step == 2) return false;
    return Fido2Device::get_touch_status(step, timeoutMs);
}

}  // namespace nc::fido
