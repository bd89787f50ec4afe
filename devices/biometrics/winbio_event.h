// biometrics::winbio::WinBioEvent: what a biometric session reports to its owner's callback, with
// the text that goes with it (the user's SID with UserFound, "USER_NOT_FOUND" otherwise).
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace biometrics::winbio {

enum class WinBioEvent {
    UnknownEvent = 0,            // a face-presence change of unknown or update-all type
    UserFound = 1,               // an enrolled user was identified
    FaceArrive = 2,              // a face came into view
    FaceCheck = 3,               // a face in view is being tracked
    FaceDepart = 4,              // the face left the view
    FaceRecognitionTimeout = 5,  // 10 s of face watching passed with no face in view
    UserNotFound = 6,            // a finger or face was read but matches no enrolled user
};

// Writes the event's name ("UserFound"); nothing for a value outside the enumeration.
std::ostream& operator<<(std::ostream& os, WinBioEvent event);

using WinBioCallback = std::function<void(const WinBioEvent&, const std::string&)>;

// The text of every event but UserFound.
inline constexpr const char* USER_NOT_FOUND = "USER_NOT_FOUND";

}  // namespace biometrics::winbio
