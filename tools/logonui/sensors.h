// The user in front of the simulated biometric sensors (platform/sim/biometrics.h), as the LogonUI
// stand-in plays it: a finger on the fingerprint reader, a face arriving in front of the camera,
// moving, leaving or being recognised. Like the key and card steps these are the user's hands, not
// LogonUI's calls: the framework delivers what they cause on its own thread.
#pragma once

#include <cstddef>
#include <string>

namespace qvlogonui {

// What the face camera sees change (the framework's presence change types).
enum class FaceChange { Arrive, Track, Depart, Recognize };

// "arrive", "track", "depart", "recognize".
const char* faceChangeName(FaceChange change);

// Who a finger or a face is: "unknown" (nobody the machine knows), a SID text ("S-1-..."), or an
// account name as the machine's account lookups read it ("demo", "CORP\jdoe", a UPN).
inline constexpr const char* kUnknownPerson = "unknown";

// What one step in front of a sensor did.
struct SensorStep {
    // The operations that were waiting for the sensor and got the event (identifications for a
    // finger, presence watches for a face); 0 when none was waiting within the time.
    std::size_t reached = 0;
    // The framework delivered the completions the event caused within the time.
    bool delivered = false;
};

}  // namespace qvlogonui
