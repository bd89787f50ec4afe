// What the user's hands reach on the simulated machine besides the logon screen, as its machine
// profile gives it: the security keys, by name, the readers the profile gives a card for, and the
// biometric sensors.
// Script steps that name anything else are refused with their line (script.h).
#pragma once

#include <map>
#include <set>
#include <string>

namespace qvlogonui {

enum class ReachableKey {
    Usb,  // plugged in and out, touched
    Nfc,  // the card of a reader: tapped and lifted with that reader's card steps
};

struct UserReach {
    std::map<std::string, ReachableKey> securityKeys;
    // Readers of the simulated smart-card service whose card the profile gives (an NFC key's
    // reader included).
    std::set<std::string> cardReaders;
    // The cards are pcscd's: the user's hands are not the host's, no card step plays.
    bool pcscLite = false;
    // The machine has a fingerprint unit (finger steps) or a face unit (face steps).
    bool fingerprintReader = false;
    bool faceCamera = false;
};

}  // namespace qvlogonui
