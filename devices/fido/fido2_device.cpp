/*
 * Wraps a libfido2 device handle from the constructor that takes it to the destructor that closes
 * and frees it. Operations that wait on the key first run the tile lock check, then call libfido2;
 * a result other than FIDO_OK is logged and thrown. The two cancelling paths skip the lock check.
 * Opening is left to the derived classes.
 */
#include "devices/fido/fido2_device.h"

#include <fido.h>

#include "devices/fido/fido_exception.h"
#include "runtime/base64.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/tile_lock_check.h"

namespace nc::fido {
namespace {

// libfido2 takes the PIN as C text, or null for none.
const char* pinText(const SecureBuffer& pin) noexcept
{
    return pin.empty() ? nullptr : pin.c_str();
}

}  // namespace

// Takes the handle as it is: it may still be unopened, which the destructor allows for.
Fido2Device::Fido2Device(fido_dev_t* device, std::string path) noexcept
    : device_(device), path_(std::move(path))
{
}

Fido2Device::~Fido2Device()
{
    const int closed = fido_dev_close(device_);
    // A device that was never opened (or whose open failed) answers FIDO_ERR_INVALID_ARGUMENT.
    if (closed != FIDO_OK && closed != FIDO_ERR_INVALID_ARGUMENT)
        logging::warn("fido_dev_close: Unable to close device: (", closed, ") ",
                      fido_strerr(closed));
    // Freed after closing; fido_dev_free also sets the member to null.
    fido_dev_free(&device_);
}

bool Fido2Device::is_fido2() const
{
    QV_TRACE(logging::DEBUG);
    return fido_dev_is_fido2(device_);
}

bool Fido2Device::has_pin() const
{
    QV_TRACE(logging::DEBUG);
    return fido_dev_has_pin(device_);
}

bool Fido2Device::get_touch_status(int step, int timeoutMs)
{
    QV_TRACE(logging::XTRCE);
    if (step < 0 || step > 2) throw InvalidArgument("get_touch_status", "step", err::QV_EINVAL);

    // Cancelling is handled before the lock check and does not wait for a touch.
    if (step == 2) {
        if (const int r = fido_dev_cancel(device_); r != FIDO_OK) {
            logFidoError(r, "fido_dev_cancel");
            throwFidoException("fido_dev_cancel", r, "Unable to cancel the get_touch_status()",
                               path_);
        }
        return false;
    }
    checkNoTileLockHeld("FIDO2 device call");
    // Step 0 starts the request and then falls through to the same poll as step 1, so the first
    // call can already report a touch. A caller goes 0, then 1 repeatedly, then 2 to give up.
    if (step == 0) {
        if (const int r = fido_dev_get_touch_begin(device_); r != FIDO_OK) {
            logFidoError(r, "fido_dev_get_touch_begin");
            throwFidoException("get_touch_status", r, "Unable to begin the touch status call",
                               path_);
        }
    }
    int touched = -1;
    // Running out of timeoutMs without a touch is no error: touched is then 0 and the method
    // returns false.
    if (const int r = fido_dev_get_touch_status(device_, &touched, timeoutMs); r != FIDO_OK) {
        logFidoError(r, "fido_dev_get_touch_status");
        throwFidoException("get_touch_status", r, "Unable to get the touch status", path_);
    }
    logging::xtrace("touched: ", touched);
    return touched != 0;
}

SecureBuffer Fido2Device::make_cred(fido_cred_t* credential, const SecureBuffer& pin)
{
    QV_TRACE(logging::DEBUG);
    checkNoTileLockHeld("FIDO2 device call");
    if (const int r = fido_dev_make_cred(device_, credential, pinText(pin)); r != FIDO_OK) {
        logFidoError(r, "fido_dev_make_cred");
        throwFidoException("fido_dev_make_cred", r, "Unable to create credential on FIDO device");
    }
    const unsigned char* id = fido_cred_id_ptr(credential);
    const std::size_t length = fido_cred_id_len(credential);
    // The device call itself succeeded, so there is no error code to pass on, but a missing id is
    // still raised as a failure.
    if (id == nullptr || length == 0)
        throwFidoException("fido_dev_make_cred", FIDO_OK, "Unable to read credential ID");
    return crypto::base64EncodeSecure(SecureBuffer(id, length));  // the copy wipes itself
}

void Fido2Device::get_assert(fido_assert_t* assertion, const SecureBuffer& pin)
{
    QV_TRACE(logging::DEBUG);
    checkNoTileLockHeld("FIDO2 device call");
    // The answer is written into the caller's assertion, so there is nothing to return.
    if (const int r = fido_dev_get_assert(device_, assertion, pinText(pin)); r != FIDO_OK) {
        logFidoError(r, "fido_dev_get_assert");
        throwFidoException("fido_dev_get_assert", r, "Assertion error");
    }
}

void Fido2Device::cancel()
{
    QV_TRACE(logging::DEBUG);
    if (const int r = fido_dev_cancel(device_); r != FIDO_OK) {
        logFidoError(r, "fido_dev_cancel");
        throwFidoException("fido_dev_cancel", r, "Unable to cancel the assertion");
    }
}

}  // namespace nc::fido
