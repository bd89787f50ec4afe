// The description of one discovered authenticator.
#pragma once

#include <cstdint>
#include <string>

namespace nc::fido {

struct DeviceInfo {
    std::string path;  // libfido2's device path of a USB key; the reader's name for NFC
    std::int16_t vendorId = 0;
    std::int16_t productId = 0;
    std::string manufacturer;
    std::string product;
    std::string transport;  // "usb" or "nfc"
};

}  // namespace nc::fido
