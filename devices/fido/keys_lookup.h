// Discovery of the security keys that are present: USB keys from libfido2's manifest, then the
// readers that can carry an NFC key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/fido/device_info.h"

namespace nc::fido::helper {

struct KeysLookupResult {
    std::int32_t unopened = 0;   // kept without being opened: every NFC entry, and USB entries
                                 // when no filter was asked for
    std::int32_t openedUsb = 0;  // USB keys opened that passed the filters
    std::vector<DeviceInfo> devices;  // the kept entries, in discovery order
};

// The discovered keys, each USB key opened and checked when a filter is asked for: FIDO2 only
// drops keys that only speak U2F, hmac-secret only drops keys without that extension. A USB key
// that cannot be opened ends the lookup with its exception.
KeysLookupResult keys_lookup(bool fido2Only, bool hmacSecretOnly);

// Every USB key of the manifest (at most `maximumUsbKeys`), then every FIDO-capable NFC reader; a
// failing reader listing is written as WARN and loses only the NFC entries.
std::vector<DeviceInfo> getAllDeviceInfo(std::size_t maximumUsbKeys);

}  // namespace nc::fido::helper
