/*
 * Pairs a device object with its transport and forwards assertion calls to it. The factory picks
 * the create specialisation from the description's transport text; the resulting client must be
 * connected through its device before get_assertion is used.
 */
#include "devices/fido/fido2_client.h"

#include "devices/fido/device_assertion.h"
#include "devices/fido/nfc_device.h"
#include "devices/fido/usb_device.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"

namespace nc::fido {

template <>
Fido2DeviceClient Fido2DeviceClient::create<Device>(const DeviceInfo& info)
{
    return {std::make_shared<Device>(info), USB};
}

template <>
Fido2DeviceClient Fido2DeviceClient::create<NfcDevice>(const DeviceInfo& info)
{
    return {std::make_shared<NfcDevice>(info), NFC};
}

Assertion Fido2DeviceClient::get_assertion(const Fido2DeviceClient& client,
                                           const webauthn::AssertBeginResponse& request,
                                           const SecureBuffer& pin)
{
    // The trace records whether a PIN was given, not the PIN itself.
    QV_TRACE(logging::DEBUG, "device_path='", client.device->path(),
             "' with_pin=", pin.empty() ? "false" : "true");
    return webauthn::assert_get(request, *client.device, pin);
}

void Fido2DeviceClient::cancel_assertion(const Fido2DeviceClient& client)
{
    QV_TRACE(logging::DEBUG, "device_path='", client.device->path(), "'");
    webauthn::cancel(*client.device);
}

Fido2DeviceClient Fido2ClientFactory::create(const DeviceInfo& info)
{
    // The match is exact, so "USB" in capitals or an empty transport reaches the throw.
    if (info.transport == "usb") return Fido2DeviceClient::create<Device>(info);
    if (info.transport == "nfc") return Fido2DeviceClient::create<NfcDevice>(info);
    throw NotFound("Invalid device info transport type: " + info.transport);
}

}  // namespace nc::fido
