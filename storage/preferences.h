// nc::Preferences: the preferences database ".qvpref" in the program-data folder, for one owner
// (a user's logon name, or the empty owner for machine-wide facts). The first construction on a
// machine creates the file and its schema.
#pragma once

#include <ostream>
#include <string>

#include "storage/key_value_db.h"

namespace nc {

// The first factor a user last logged on with, stored as an int.
enum LastUsedAuthenticationMethod : int {
    kPassword = 0,
    kSmartcard = 1,
    kBiometricFacial = 2,
    kBiometricFingerprint = 3,
};

// "Password", "Smartcard", "Biometric Facial", "Biometric Fingerprint"; nothing for another number.
std::ostream& operator<<(std::ostream& os, LastUsedAuthenticationMethod method);

class Preferences : public KeyValueDB {
public:
    // The machine-wide preferences.
    Preferences();
    // Opens (creating when missing) the file; a file left blank by an interrupted creation gets
    // its schema. A failure to open raises PreferencesException with "Unable to open the db file
    // '<path>'"; a file keyed for another machine (1250) is left as it is.
    explicit Preferences(const std::string& owner);

    // "last_used_authentication_method" of the owner. An empty owner raises InvalidArgument 1024.
    int GetLastUsedAuthenticationMethod();
    void SetLastUsedAuthenticationMethod(int method);

    // "last_used_authenticated_user_sid"; used on the machine-wide object.
    std::string GetLastAuthenticatedUserSid();
    void SetLastAuthenticatedUserSid(const std::string& sid);

    // Raises PreferencesException.
    void checkError(int code, const std::string& message) override;
};

}  // namespace nc
