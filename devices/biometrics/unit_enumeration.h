// The biometric units of one factor, as the framework enumerates them afresh on every call; shared
// by the device queries and the listening session.
#pragma once

#include <vector>

#include "platform/winbio.h"

namespace biometrics::winbio {

// The unit ids of `factor` (WINBIO_TYPE_FINGERPRINT or WINBIO_TYPE_FACIAL_FEATURES) in the
// framework's order. A failed enumeration or another factor gives an empty list after its ERROR
// line; a library that cannot be loaded throws what getWinBioDLL throws.
std::vector<WINBIO_UNIT_ID> GetDevicesUnitsByType(WINBIO_BIOMETRIC_TYPE factor);

}  // namespace biometrics::winbio
