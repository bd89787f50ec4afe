// nc::fido::Device: a USB key on libfido2's own HID transport, with the authenticator information
// read when it is opened.
#pragma once

#include <string_view>

#include "devices/fido/device_info.h"
#include "devices/fido/fido2_device.h"
#include "devices/fido/fido_types.h"

namespace nc::fido {

class Device : public Fido2Device {
public:
    // Makes the libfido2 device for the description's path; nothing is opened.
    explicit Device(const DeviceInfo& info);
    ~Device() override;

    // Opens the key and reads its authenticator information (a key that only speaks U2F has none).
    void connect() override;

    // Whether the authenticator information of the open key lists the extension `name` exactly.
    bool has_extension(std::string_view name) const;

private:
    fido_cbor_info_t* info_ = nullptr;  // filled by connect of a FIDO2 key
};

}  // namespace nc::fido
