// One FIDO2 authenticator driven through libfido2: the common part of USB and NFC keys.
#pragma once

#include <string>

#include "devices/fido/fido_types.h"
#include "runtime/secure_buffer.h"

namespace nc::fido {

class Fido2Device {
public:
    // Closes the device when it is open and frees it. A close that fails is only written down.
    virtual ~Fido2Device();

    Fido2Device(const Fido2Device&) = delete;
    Fido2Device& operator=(const Fido2Device&) = delete;

    // Opens the device. A device whose connect failed is closed and may be connected again.
    virtual void connect() = 0;

    virtual bool is_fido2() const;
    // Whether a PIN is set on the authenticator.
    virtual bool has_pin() const;

    // Touch detection, polled: step 0 starts a touch request and waits up to `timeoutMs` for the
    // touch, step 1 waits again, step 2 cancels the request (false). True once touched.
    virtual bool get_touch_status(int step, int timeoutMs);

    // Makes the credential prepared in `credential`; returns its id as base64 text. An empty PIN
    // buffer sends no PIN.
    virtual SecureBuffer make_cred(fido_cred_t* credential, const SecureBuffer& pin);

    // Runs the assertion prepared in `assertion`; libfido2 fills it with the key's answer. An empty
    // PIN buffer sends no PIN.
    virtual void get_assert(fido_assert_t* assertion, const SecureBuffer& pin);

    // Cancels the operation the key is working on (from any thread).
    virtual void cancel();

    const std::string& path() const noexcept { return path_; }

protected:
    // Takes ownership of `device`, which libfido2 made.
    Fido2Device(fido_dev_t* device, std::string path) noexcept;

    fido_dev_t* device() const noexcept { return device_; }

private:
    fido_dev_t* device_;
    std::string path_;
};

}  // namespace nc::fido
