// The CTAP framing over ISO 7816 APDUs for a key held to a reader: libfido2 is given these two as
// the transport functions of an NFC device and hands them its CTAPHID-level commands, which they
// carry as APDUs through fido_nfc_write and fido_nfc_read on the device's I/O handle.
//
// INIT selects the FIDO applet and answers libfido2 with the record a HID key would send; CBOR
// goes in CTAP APDUs (CLA 80, INS 10), chained in chunks of 255 bytes, its answer collected with
// GET RESPONSE (never more than the caller's buffer takes, in a bounded number of parts, so that
// a card that keeps announcing more ends the operation); MSG (U2F) carries the APDU libfido2
// built. Any other command, CANCEL included, fails: a card has no way to cancel. Both answer -1
// on any failure and never throw.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices/fido/fido_types.h"

namespace nc::fido::custom_ctap::libfido2_functions {

int fido_nfc_tx(fido_dev_t* device, std::uint8_t command, const unsigned char* buffer,
                std::size_t count);
int fido_nfc_rx(fido_dev_t* device, std::uint8_t command, unsigned char* buffer,
                std::size_t count, int timeoutMs);

}  // namespace nc::fido::custom_ctap::libfido2_functions
