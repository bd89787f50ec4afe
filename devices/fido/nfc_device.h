// nc::fido::NfcDevice: a key held to a reader, reached through the smart-card service with the
// I/O and transport functions of the NFC transport.
#pragma once

#include "devices/fido/device_info.h"
#include "devices/fido/fido2_device.h"

namespace nc::fido {

class NfcDevice : public Fido2Device {
public:
    // Makes the libfido2 device for the reader the description names; nothing is opened.
    explicit NfcDevice(const DeviceInfo& info);

    // Connects to the card, waiting a little over ten seconds for one to be tapped. The transport's
    // own exceptions (no card, no service, a card the transport cannot talk to) reach the caller
    // as they were raised.
    void connect() override;

    // A card cannot cancel: step 2 only answers false.
    bool get_touch_status(int step, int timeoutMs) override;
};

}  // namespace nc::fido
