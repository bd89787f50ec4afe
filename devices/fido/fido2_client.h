// A discovered key paired with its transport, and the factory that makes one from a description.
// Copies share the device, which lives until the last copy is gone.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"
#include "devices/fido/device_info.h"
#include "devices/fido/fido2_device.h"
#include "runtime/secure_buffer.h"

namespace nc::fido {

class Device;
class NfcDevice;

struct Fido2DeviceClient {
    static constexpr std::int32_t USB = 0;
    static constexpr std::int32_t NFC = 1;

    std::shared_ptr<Fido2Device> device;
    std::int32_t transport = USB;

    // A client for the key the description names, not opened: Device gives a USB client,
    // NfcDevice an NFC client.
    template <typename DeviceType>
    static Fido2DeviceClient create(const DeviceInfo& info);

    // The assertion of the prepared request on the client's (connected) device.
    static Assertion get_assertion(const Fido2DeviceClient& client,
                                   const webauthn::AssertBeginResponse& request,
                                   const SecureBuffer& pin);
    // Cancels the operation running on the client's device.
    static void cancel_assertion(const Fido2DeviceClient& client);
};

template <>
Fido2DeviceClient Fido2DeviceClient::create<Device>(const DeviceInfo& info);
template <>
Fido2DeviceClient Fido2DeviceClient::create<NfcDevice>(const DeviceInfo& info);

struct Fido2ClientFactory {
    // "usb" or "nfc" (exactly); any other transport raises nc::NotFound.
    static Fido2DeviceClient create(const DeviceInfo& info);
};

}  // namespace nc::fido
