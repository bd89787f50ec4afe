// Names for the status byte that starts every CTAP2 answer, for the traces of the NFC exchanges.
#pragma once

#include <cstdint>
#include <string>

namespace nc::fido::custom_ctap {

// "<name> - <description>" for the statuses CTAP 2.0 defines; "Unhandled error" for any other.
std::string ctapStatusName(std::uint8_t status);

}  // namespace nc::fido::custom_ctap
