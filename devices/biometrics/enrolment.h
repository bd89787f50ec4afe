// Whether Windows holds a biometric enrolment of a user in the system pool.
#pragma once

#include <string>

namespace biometrics::winbio {

// True when the user with the SID text `sid` has enrolled a fingerprint or a face. An empty text,
// a text that is no SID, a framework that cannot be loaded or a failing query give false.
bool IsUserEnrolled(const std::string& sid);

}  // namespace biometrics::winbio
