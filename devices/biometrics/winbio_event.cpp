/*
 * Writes an event to a stream as its bare enumerator name, without scope or number.
 */
#include "devices/biometrics/winbio_event.h"

namespace biometrics::winbio {

std::ostream& operator<<(std::ostream& os, WinBioEvent event)
{
    switch (event) {
    case WinBioEvent::UnknownEvent:
        return os << "UnknownEvent";
    case WinBioEvent::UserFound:
        return os << "UserFound";
    case WinBioEvent::FaceArrive:
        return os << "FaceArrive";
    case WinBioEvent::FaceCheck:
        return os << "FaceCheck";
    case WinBioEvent::FaceDepart:
        return os << "FaceDepart";
    case WinBioEvent::FaceRecognitionTimeout:
        return os << "FaceRecognitionTimeout";
    case WinBioEvent::UserNotFound:
        return os << "UserNotFound";
    }
    // Reached only by a value that matches no enumerator, such as 7 after a cast; the stream comes
    // back unchanged, so chained output goes on.
    return os;
}

}  // namespace biometrics::winbio
