// What the biometric roads share: demo at the test identity server, the default profile's machine
// with passwordless sign-in on, a fingerprint reader and (where a road asks) a face camera, demo
// enrolled for them by account name; demo's password kept by a password sign-in, the biometric
// tiles found by their titles, the finger or the face, and the push that follows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/typed_user_roads.h"

namespace qve2e {

inline const std::string kPasswordTitle = "Password";
inline const std::string kFingerprintTitle = "Fingerprint";
inline const std::string kFaceTitle = "Face";

// What the biometric tiles show (their user line, prompts and messages).
inline const std::string kScanFinger = "Scan your fingerprint to continue";
inline const std::string kUsePasswordFirst =
    "You will need to use your password for the first time to enable biometric recognition.";
inline const std::string kNotRecognized = "Your biometrics couldn't be recognized. Try again.";
inline const std::string kHelloDemo = "Hello, .\\demo";

// The sensors the machine has and demo enrolled for.
enum class Sensors { Fingerprint, Face };

class BiometricRoadTest : public TypedUserRoadTest {
protected:
    // The server (demo and jdoe answering their pushes with `approvalScript`), the default
    // profile's machine with passwordless sign-in on and the configuration changed by
    // `configure`, a unit of `sensors` with demo enrolled for it, then the profile changed by
    // `adjust`.
    void setUpBiometrics(const std::vector<std::string>& approvalScript,
                         Sensors sensors = Sensors::Fingerprint,
                         const std::function<void(nlohmann::json&)>& configure = {},
                         const std::function<void(qvlogonui::MachineProfile&)>& adjust = {});

    // The only tile titled `title`; none when there is none or more than one.
    std::optional<std::size_t> onlyTileTitled(const std::string& title);
    // demo's password tile (the machine's only user).
    std::optional<std::size_t> demosPasswordTile();

    // A new session of `scenario`: demo's password tile, his password and (`withPush`) the push
    // approved; the LSA accepts, which keeps the password for biometric logon.
    void signInOnThePasswordTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON,
                                 bool withPush = true);

    // Selects the tile titled `title` and waits until field 9 holds `text`.
    bool selectShowing(const std::string& title, const std::string& text);
    // demo's finger (or `person`'s) on the reader while an identification waits; true when it
    // reached it and the framework delivered what followed.
    bool finger(const std::string& person = "demo");
    // The push chosen on the selected tile, laid out for its user, and submitted; nothing typed.
    qvlogonui::SubmitOutcome submitPush();

    // The LSA accepted a logon of `messageType` for .\demo carrying `password`, which nobody typed
    // in this session, and demo is signed in.
    void expectDemoSignedInWith(const qvlogonui::SubmitOutcome& outcome,
                                const std::string& password, std::uint32_t messageType = 2);
    // Whether the session's user typed anything into field 12 of a tile.
    bool passwordTyped();

    // The SIDs whose password the module's data store keeps for biometric logon, one a row,
    // separated by blanks.
    std::string storedPasswordSids() const;
    // demo's SID on this machine.
    static std::string demoSid();
};

}  // namespace qve2e
