// biometrics::winbio::DeviceType: the biometric kinds the logon offers, the mode of a listening
// session and the answer of the device queries.
#pragma once

namespace biometrics::winbio {

enum class DeviceType {
    Fingerprint = 0,  // WINBIO_TYPE_FINGERPRINT
    Facial = 1,       // WINBIO_TYPE_FACIAL_FEATURES
};

}  // namespace biometrics::winbio
