// A biometric-tile maker of the test's own, linked in place of the provider's: the tiles of the
// kinds named in setFailingBiometricKinds fail their creation with E_FAIL (nothing is added for
// them), every other kind gets the real tile.
#pragma once

#include <set>

#include "devices/biometrics/device_type.h"

namespace qvtest {

void setFailingBiometricKinds(std::set<biometrics::winbio::DeviceType> kinds);

}  // namespace qvtest
