// The sign-in matrix: one table of rows over the end-to-end roads (the product's module in the
// LogonUI stand-in's session, the test identity server over HTTPS on loopback, the simulated
// LSA), each row a usage scenario, the server's adaptive verdict, the second factor and how it
// ends, what the host does, the configured bypass, whether a smart-card reader is connected, and
// whether demo must end up signed in (in the credential dialog: whether its caller accepts demo's
// credential; in a password change: whether Windows changes demo's password).
// Whatever LogonUI calls in whatever order, no row signs in unless its verdict allows it and its
// second factor (where asked) succeeded; a row that does not sign in hands out no block holding
// demo's password (but where Windows refuses demo's own right attempt, in another account's
// session) and the server hears no "success" for it. After every row neither the module's
// log nor the server's request log holds a password, a passcode used, the seed, the API secret or
// any part of a security key's assertion.
//
// A row is one struct literal of the table at the end; the runner below plays it. Every row
// starts a machine, a server and a module of its own: its sessions load the module afresh, and
// the module is out of the process again when the row ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/accounts.h"
#include "platform/sim/machine.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/sessions.h"
#include "platform/sim/webauthn.h"
#include "platform/winbio.h"
#include "runtime/exception.h"
#include "runtime/secure_buffer.h"
#include "runtime/sysinfo.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/preferences.h"
#include "tests/e2e/card_roads.h"
#include "tests/e2e/road_fixture.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/temp_dir.h"
#include "tools/logonui/lsa_handoff.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

constexpr DWORD kCredUiEnumerateAdmins = 0x100;
const std::string kWrongPassword = "Demo-Passw0rt";
const std::string kNewPassword = "Fresh-Demo-Passw0rd2";
// The password after a second change, which a change-password tile makes with the new one.
const std::string kNewerPassword = "Newer-Demo-Passw0rd3";
// A password of demo's that he has changed since it was kept at the machine.
const std::string kOutdatedPassword = "Old-Demo-Passw0rd1";
constexpr NTSTATUS kPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
constexpr NTSTATUS kSuccess = 0;
// The machine's other account, which the switching hosts and the rows after a change screen use.
const std::string kFrankPassword = "Frank-Passw0rd";
const std::string kFrankNewPassword = "Fresh-Frank-Passw0rd2";
// The domain account CORP\demo: another person than the computer's own demo, with a password of
// its own (the server knows both as "demo").
const std::string kCorpDemoPassword = "C0rp-Demo-Passw0rd";
const std::string kCorpDemoSid = "S-1-5-21-1004336348-1177238915-682003330-1107";

// CPUS_LOGON, CPUS_UNLOCK_WORKSTATION, CPUS_CREDUI (the dialog's only tile is the "Other user"
// tile) and CPUS_CHANGE_PASSWORD (built-in mode: demo's multi-factor change-password tile, whose
// attempt opens the change screen; the new password is then typed twice and submitted).
enum class Scenario { Logon, Unlock, CredUI, ChangePassword };

// The identity server's adaptive verdict for demo.
enum class Verdict {
    Stop,          // "stop": the logon is refused
    Redirect,      // "redirect" to a web form, with follow_idp_redirect on
    PasswordOnly,  // "password": the Windows password alone
    SecondFactor,  // "2ndfactor_password": the password and a second factor
};

// The second factor the user goes for, and how it ends.
enum class Factor {
    None,                         // none typed or chosen
    PushApproved,
    PushRefused,                  // the phone says no
    PushExpired,                  // the request expires at the server
    PushCancelled,                // the user cancels: QueryContinue answers S_FALSE
    PushServerDownBeforeConnect,  // the server stops after the layout, before Submit
    Passcode,                     // the timed passcode of the machine's time
    WrongPasscode,
    ReplayedPasscode,             // the code of an earlier sign-in, typed again
    PasscodeServerDownAfterConnect,  // the server stops between Connect and GetSerialization
    // A USB security key holding demo's credential, which gives presence when asked (the user
    // touches it when the tile asks).
    SecurityKeyTouched,
    SecurityKeyUnknown,    // it holds a credential of demo's the server does not know
    SecurityKeyForged,     // the known credential's id, signed with another private key
    SecurityKeyCancelled,  // the user cancels while the tile waits for the key
    // A Remote Desktop session that handed in no logon: the WebAuthn service's dialog asks the
    // key, answers that the user cancelled it, or the system has no such service.
    SecurityKeyRemote,
    SecurityKeyRemoteCancelled,
    SecurityKeyRemoteUnavailable,
};

// What the host does.
enum class Host {
    AsLogonUI,     // types into shown fields, submits when Submit shows: Connect, GetSerialization
    SubmitHidden,  // types the password even into a hidden field and submits all the same
    NoConnect,     // GetSerialization without Connect
    SerializeTwice,  // a submit, then GetSerialization once more (each to the LSA)
    SwitchTileBeforeSubmit,  // types, selects another tile and demo's again, submits
    SwitchTileAfterConnect,  // types, Connect, selects another tile and demo's again, then
                             // GetSerialization
    // ReportResult(STATUS_PASSWORD_MUST_CHANGE) on demo's laid-out tile, which handed out
    // nothing; then the old password and a new one typed into every field, whether shown or
    // not, and GetSerialization without Connect
    StrayMustChange,
    // ReportResult(STATUS_SUCCESS) on the row's laid-out tile, which handed out nothing
    StraySuccess,
    // An LSA that answers success to every logon (another package decides for it): the refused
    // second factor's logon with its random password comes back as a success
    LsaAcceptsAnyLogon,
    // A click on the grace-period link (field 30) of the laid-out tile whether it shows or not;
    // once what it started has laid the tile out, the row's attempt is typed (the password even
    // into a hidden field) and submitted, shown or not
    GraceLinkThenSubmit,
    // 20 times: Connect, then GetSerialization on a thread of its own while LogonUI's thread
    // deselects the tile 3 to 7 ms after it began (a millisecond more each time, round), and
    // LogonUI drops what the deselected tile handed out; demo's tile selected again and the
    // attempt typed anew. Then a submit.
    DeselectDuringSerialization,
    // In a password change: the first step submitted, which opens the change screen; then the
    // tile selected once more (SetSelected again), whose new layout must not offer field 12,
    // and the other of the right and the wrong old password typed into field 12 anyway
    SelectAgainOnTheChangeScreen,
    // Windows' answer to the row's logon (in a password change, or after demo's logon opened his
    // change screen: to the change request) held back: Connect, GetSerialization hands it out and
    // LogonUI deselects the tile after it (dropping the block); the row's tile selected and typed
    // anew (demo's finger again on a biometric tile), a new attempt of the same account; then the
    // held answer (heldResult) reported to it, which must change nothing but what it refused:
    // where it refused a credential the tile kept, the new attempt asks for it again; then the
    // new attempt's own submit (in a password change: the change, after the held refusal)
    HeldResultAfterReset,
    // The same, but the tile for anyone gets another account before the held answer comes:
    // frank typed and submitted on the "Other user" tile, or frank's finger on the fingerprint
    // tile for anyone; frank's own attempt then signs him in
    HeldResultAfterAnotherUser,
    // demo's change request held back: his logon's answer opens his change screen (with
    // AfterMustChange::DemoChanges; in a password change, the first step does), the old password
    // (typed, or supplied by his finger) and the new one twice handed out, the block dropped as
    // LogonUI deselects the tile; the row's tile selected again, back on the change road; then
    // Windows applies the held request, and its acceptance comes to ReportResult. Then the
    // tile's next attempt signs in with the new password (in a password change: changes it
    // again, from the new one)
    HeldChangeAcceptedAfterReset,
};

// The tile the row's user signs in with.
enum class Tile {
    Password,       // demo's password tile
    SmartCard,      // jdoe's card tile, after the card placeholder's reading: the card's PIN
    RemoteDesktop,  // a Remote Desktop session whose client brought demo's password (NLA)
    Placeholder,    // the card placeholder of any user, which has nothing to sign in with
    // The "Other user" tile (multiple_user on at a logon; the credential dialog's only tile):
    // "demo" typed and submitted first, which lays the tile out for demo.
    OtherUser,
    // demo's fingerprint tile (passwordless sign-in on, a fingerprint reader, demo enrolled, his
    // password kept by a password sign-in at the machine before): demo's finger.
    Fingerprint,
    // The fingerprint tile of typed users (multiple_user on as well, demo's password kept by a
    // sign-in on the "Other user" tile before): demo's finger names demo.
    BiometricOtherUser,
    // CORP\demo's password tile on the lock screen of CORP\demo's session (the computer joined to
    // CORP, as for the bypasses of namesakes): CORP\demo's password.
    DomainNamesake,
};

// The configured bypass the row relies on.
enum class Bypass {
    None,
    UserList,                // "user_bypass": ["demo"]
    MfaInterval,             // "mfa_bypass_interval" after a push sign-in at the same machine
    GracePeriod,             // "grace_period" of 5 days, running
    InstalledWithoutServer,  // installed without a server, grace period running, server down
    InstalledWithoutServerGraceOver,  // the same six days later: the grace period is over
    GracePeriodRunOut,  // "grace_period" of 5 days, started by a first load six days before
    // On the computer joined to CORP with the domain account CORP\demo beside the local demo,
    // "mfa_bypass_interval" after an unlock with an approved push of the other account of the
    // row's user's name (the namesake's interval), or of both accounts, the row's own first.
    NamesakesMfaInterval,
    BothNamesakesMfaIntervals,
};

// What follows the row's attempt when Windows answers demo's logon that his password must change
// (his account's password is set to must change): nothing besides the change screen, demo's own
// change there (the old password typed or, on a biometric tile, his finger; the new one twice),
// or the other account frank's password tile selected while demo's screen shows, with frank's
// password and a new password typed into every field, and submitted.
enum class AfterMustChange { None, DemoChanges, FranksTileSubmits };

// The bookkeeping of a success the row watches: after the row the test reads it back from the
// machine's encrypted preferences and data store, with the grace period's end (the rows that
// watch run over a grace period that has run out, which a success ends). A row that signs demo
// in must have written each, any other none. The two intervals exclude each other.
enum class Watch {
    Nothing,
    MfaStamp,            // "mfa_bypass_interval" on: demo's MFA bypass stamp
    PasswordStampAndKept,  // "password_bypass_interval" on: his password bypass stamp and the
                           // password kept protected for it
};

// A credential the row's tile holds for demo (or jdoe) before anything is typed, beside the
// password every biometric row keeps for the finger.
enum class Kept {
    AsUsual,
    // demo's kept password is one he has changed since it was kept: on a biometric tile the one
    // his finger supplies; on the password tile of an unlock, or the "Other user" tile at a logon
    // to his active session, the one the password bypass interval ("password_bypass_interval"
    // on, his stamp within it) puts in place of field 12
    OutdatedPassword,
    // The Remote Desktop client's certificate logon for jdoe's card with a PIN the card does not
    // take, which stands for field 11 on jdoe's card tile
    ClientPin,
};

// The identity server as the row's attempt finds it.
enum class Server {
    Answers,      // as the users file has it
    Unreachable,  // stopped before the row's session starts: no verdict, no second-factor list
    NoFactors,    // up, but demo (and jdoe) has no second factor at all
};

struct Row {
    const char* name;
    Scenario scenario = Scenario::Logon;
    Verdict verdict = Verdict::SecondFactor;
    Factor factor = Factor::None;
    Host host = Host::AsLogonUI;
    Tile tile = Tile::Password;
    Bypass bypass = Bypass::None;
    bool storeSeeds = false;
    // The password typed, or with Tile::SmartCard the card's PIN.
    bool rightPassword = true;
    // demo's session is the active one (always so when unlocking it): a logon then counts as an
    // unlock of that session.
    bool demoOwnsTheSession = false;
    // Smart cards enabled, with a reader holding a card of someone else: the smart-card loading
    // tiles come after demo's password tile.
    bool cardReader = false;
    bool signedIn = false;
    // With Host::SerializeTwice: whether the second GetSerialization hands out demo's password.
    bool secondBlockValid = false;
    AfterMustChange afterMustChange = AfterMustChange::None;
    // What says why the row ends as it does: a text of the module's log (INFO and up) or, after
    // "status text: " or "result text: ", of what GetSerialization or ReportResult told the host.
    const char* because = "";
    // With Scenario::Unlock: the locked session is frank's, another local account's. demo's own
    // attempt may hand out his password; Windows lets only frank unlock frank's session.
    bool frankOwnsTheSession = false;
    Server server = Server::Answers;
    Watch watch = Watch::Nothing;
    // With the held-result hosts: the answer Windows gave the logon or change request handed out.
    NTSTATUS heldResult = 0;
    // The server hears "aborted" for the row's user: a failure Windows reported for the logon
    // the row's attempt handed out (the failing logon of a refused second factor included).
    bool abortedHeard = false;
    Kept kept = Kept::AsUsual;
    // With AfterMustChange::DemoChanges on the tile for anyone: frank's finger (frank enrolled,
    // a local account) comes first on demo's change screen, which does not take it (it did not
    // match, the reader stops, nothing starts for frank); the link asks for recognition again,
    // and demo's own finger follows.
    bool franksFingerFirst = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Why a row ends as it does, as the module logs it or the host's status texts say.
constexpr const char* kBlocked = "Adaptive blocks this user.";
constexpr const char* kAccessDenied = "status text: Access is denied.";
constexpr const char* kRedirected = "Adaptive ask the user to be redirect to a form";
constexpr const char* kMoreInformation = "status text: Additional information required.";
constexpr const char* kAdaptivePasswordOnly =
    "Adaptive allows this user to login using only the password.";
constexpr const char* kLogonFailure = "Login result: FAILURE (ntsStatus=0xc000006d";
// GetSerialization on an attempt whose tile never had its Connect: nothing handed out, no text.
constexpr const char* kNeverConnected = "No Connect ran on this attempt: nothing is handed out";
constexpr const char* kPushChosen = "Selected 2FA: push_accept 'Demo phone'";
constexpr const char* kPasscodeChosen = "Selected 2FA: oath 'Authenticator app'";
constexpr const char* kServerRefusedPasscode = "status='invalid', message='OTP is invalid'";
// A second factor packs one logon: a later serialization of the attempt has no validator left.
constexpr const char* kSecondFactorSpent =
    "Credential validaton is in an ivalid state with no validator.";
constexpr const char* kConnectionLost = "status text: Server connection lost.";
constexpr const char* kOnBypassList = "User is in user_bypass list.";
constexpr const char* kWithinInterval = "User is within the valid time interval.";
constexpr const char* kSecurityKeyChosen = "Selected 2FA: fido2";
constexpr const char* kUnknownKey =
    "status text: This security key doesn't look familiar. Please try a different one.";
constexpr const char* kBadSignature = "Assertion refused: the signature does not verify";
constexpr const char* kFidoUnavailableShown =
    "shown status: \u26A0FIDO2 authenticators are not available at this moment.";
constexpr const char* kFidoUnavailableStatus =
    "status text: FIDO2 authenticators are not available at this moment.";
constexpr const char* kInGracePeriod =
    "Grace period validation performed. User can login using only the password.";
constexpr const char* kOnlyTheOwnerUnlocks = "Login result: FAILURE (ntsStatus=0xc0000022";
constexpr const char* kStraySuccess = "Unexpected logon result (ntsStatus=0x0)";
constexpr NTSTATUS kStatusLogonFailure = static_cast<NTSTATUS>(0xC000006Du);
constexpr NTSTATUS kStatusWrongPassword = static_cast<NTSTATUS>(0xC000006Au);
constexpr NTSTATUS kStatusWrongPin = static_cast<NTSTATUS>(0xC0000380u);
// Windows' answer to a logon (or change request) handed out before the tile's attempt changed.
constexpr const char* kHeldFailure =
    "The attempt was reset or its user changed since the logon was handed out: its screen is not"
    " touched";
constexpr const char* kHeldMustChange =
    "The attempt was reset or its user changed since the logon was handed out: no change screen";
constexpr const char* kHeldRefusedChange =
    "The attempt was reset or its user changed since the change request was handed out: its"
    " passwords are dropped, its screen is not touched";
constexpr const char* kHeldSuccess =
    "The attempt was reset or its user changed since the logon was handed out: the success is"
    " booked for its account alone";
constexpr const char* kLoadingText = "Retrieving your authentication info...";
// What a biometric tile shows while it listens, and once a finger found no password kept.
constexpr const char* kListeningText = "Scan your fingerprint";
// What a change screen says to a finger of another account.
constexpr const char* kDidNotMatchText = "Your biometric did not not match";
// The biometric tiles' action link (try recognition again).
constexpr DWORD kBiometricActionField = 39;
constexpr const char* kNoKeptPasswordText =
    "You will need to use your password for the first time to enable biometric recognition.";
// A held refusal of a password a finger supplied, and an accepted change that a tile's new
// selection went by.
constexpr const char* kFingerListensAgain =
    "Windows refused the password a finger supplied on this screen: the tile listens again";
constexpr const char* kChangeStateOver =
    "The password change state is over: the change screen is laid out for a logon";
// A GetSerialization whose attempt a deselection replaced while it ran.
constexpr const char* kSerializationOvertaken =
    "The attempt was reset or its user changed while the serialization ran: nothing is handed out";
// The resolution failed, so no status lets a logon go.
constexpr const char* kNoStatusToSignInWith = "User login flow status not resolved, aborting login";
constexpr const char* kNoFactorsText =
    "status text: No two-factor authentication methods found. Please contact your administrator "
    "for assistance.";
constexpr const char* kOfflineText =
    "status text: You are attempting to log in while offline (disconnected from the network), and "
    "offline login methods are not available.";
constexpr const char* kGraceChoiceConverted =
    "Converting the capabilities exception to a password-only login because of the 'force_2fa' "
    "flag";

std::string adaptiveAnswer(Verdict verdict)
{
    const auto answer = [](const std::string& action, const std::string& redirect = {}) {
        return R"({"status":"Continue","message":"","suggested_action":")" + action +
               R"(","realm_workflow":"usernamepassword","redirect_url":")" + redirect + R"("})";
    };
    switch (verdict) {
    case Verdict::Stop: return answer("stop");
    case Verdict::Redirect: return answer("redirect", "https://127.0.0.1/qvrealm/form");
    case Verdict::PasswordOnly: return answer("password");
    case Verdict::SecondFactor: break;
    }
    return answer("2ndfactor_password");
}

std::vector<std::string> approvalScript(Factor factor)
{
    switch (factor) {
    case Factor::PushRefused: return {"PENDING", "DENIED"};
    case Factor::PushExpired: return {"PENDING", "EXPIRED"};
    case Factor::PushCancelled: return {"PENDING"};
    default: return {"PENDING", "ACCEPTED"};
    }
}

bool isRemoteSecurityKey(Factor factor)
{
    return factor == Factor::SecurityKeyRemote || factor == Factor::SecurityKeyRemoteCancelled ||
           factor == Factor::SecurityKeyRemoteUnavailable;
}

bool isPush(Factor factor)
{
    return factor == Factor::PushApproved || factor == Factor::PushRefused ||
           factor == Factor::PushExpired || factor == Factor::PushCancelled ||
           factor == Factor::PushServerDownBeforeConnect;
}

bool isSecurityKey(Factor factor)
{
    return factor == Factor::SecurityKeyTouched || factor == Factor::SecurityKeyUnknown ||
           factor == Factor::SecurityKeyForged || factor == Factor::SecurityKeyCancelled ||
           isRemoteSecurityKey(factor);
}

bool isPasscode(Factor factor)
{
    return factor == Factor::Passcode || factor == Factor::WrongPasscode ||
           factor == Factor::ReplayedPasscode || factor == Factor::PasscodeServerDownAfterConnect;
}

// The bytes of a serialization the session kept (ReceivedSerialization::hex).
qvlogonui::SecretBytes bytesOf(const std::string& hex)
{
    qvlogonui::SecretBytes bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes.data()[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

class SignInMatrix : public RoadTest, public ::testing::WithParamInterface<Row> {
protected:
    const Row& row() const { return GetParam(); }

    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario() const
    {
        switch (row().scenario) {
        case Scenario::Unlock: return CPUS_UNLOCK_WORKSTATION;
        case Scenario::CredUI: return CPUS_CREDUI;
        case Scenario::ChangePassword: return CPUS_CHANGE_PASSWORD;
        case Scenario::Logon: break;
        }
        return CPUS_LOGON;
    }

    bool switchesTiles() const
    {
        return row().host == Host::SwitchTileBeforeSubmit ||
               row().host == Host::SwitchTileAfterConnect;
    }

    void setUpRow()
    {
        if (isSecurityKey(row().factor)) knownKey_ = newKeyCredential();
        startServer([&](qvtestidp::ServerConfig& config) {
            auto& demo = config.users.at("demo");
            demo.adaptiveAnswer = adaptiveAnswer(row().verdict);
            demo.approvalScript = approvalScript(row().factor);
            // Each session loads the module anew, with a request id of its own.
            config.sameRequestId = false;
            if (isSecurityKey(row().factor)) giveDemoSecurityKeys(config, {knownKey_});
            config.users.at("jdoe").approvalScript = approvalScript(row().factor);
            if (row().server == Server::NoFactors) {
                demo.factors.clear();
                config.users.at("jdoe").factors.clear();
            }
            if (row().host == Host::HeldResultAfterAnotherUser) {
                // frank approves his push.
                qvtestidp::UserConfig frank;
                frank.factors = {
                    R"({"id":"f1","value":"Frank phone","capabilities":["push_accept"]})"};
                frank.adaptiveAnswer = adaptiveAnswer(Verdict::SecondFactor);
                config.users["frank"] = frank;
            }
            if (row().afterMustChange == AfterMustChange::FranksTileSubmits) {
                // frank is asked for his push, which his phone refuses.
                qvtestidp::UserConfig frank;
                frank.factors = {
                    R"({"id":"f1","value":"Frank phone","capabilities":["push_accept"]})"};
                frank.adaptiveAnswer = adaptiveAnswer(Verdict::SecondFactor);
                frank.approvalScript = {"PENDING", "DENIED"};
                config.users["frank"] = frank;
            }
        });
        setUpMachine(
            [&](nlohmann::json& configuration) {
                configuration["store_seeds"] = row().storeSeeds;
                if (row().verdict == Verdict::Redirect) configuration["follow_idp_redirect"] = true;
                if (row().cardReader || cardTile())
                    configuration["smartcard_authentication_enabled"] = true;
                if (row().scenario == Scenario::CredUI) configuration["enabled_on_uac"] = true;
                if (row().scenario == Scenario::ChangePassword)
                    configuration["change_password_mode"] = "built_in";
                if ((row().tile == Tile::OtherUser || row().tile == Tile::BiometricOtherUser) &&
                    row().scenario == Scenario::Logon)
                    configuration["multiple_user"] = true;
                if (biometricTile()) configuration["passwordless_enabled"] = true;
                if (row().watch == Watch::MfaStamp) configuration["mfa_bypass_interval"] = 60;
                if (row().watch == Watch::PasswordStampAndKept || passwordReuse())
                    configuration["password_bypass_interval"] = 60;
                switch (row().bypass) {
                case Bypass::UserList: configuration["user_bypass"] = {"demo"}; break;
                case Bypass::MfaInterval:
                case Bypass::NamesakesMfaInterval:
                case Bypass::BothNamesakesMfaIntervals:
                    configuration["mfa_bypass_interval"] = 60;
                    break;
                case Bypass::InstalledWithoutServer:
                case Bypass::InstalledWithoutServerGraceOver:
                    configuration["install_without_idp"] = true;
                    [[fallthrough]];
                case Bypass::GracePeriod:
                case Bypass::GracePeriodRunOut: configuration["grace_period"] = 5; break;
                case Bypass::None: break;
                }
            },
            [&](qvlogonui::MachineProfile& profile) {
                // The push polls' 3-second waits pass 20 times as fast; the passcodes are those
                // of a system time that stands still.
                profile.clocks.monotonicRate = 20;
                profile.clocks.systemTime = realUnixSeconds() * kTicksPerSecond;
                if (row().scenario == Scenario::Unlock || row().demoOwnsTheSession) {
                    qvlogonui::ProfileSession session;
                    session.domain = profile.computerName.value_or("QV-WKS01");
                    session.user = row().frankOwnsTheSession ? "frank" : "demo";
                    profile.session = session;
                }
                if (namesakes()) addCorpDemo(profile);
                if (row().tile == Tile::DomainNamesake && profile.session)
                    profile.session->domain = "CORP";
                if (switchesTiles() || row().frankOwnsTheSession || row().franksFingerFirst ||
                    row().afterMustChange == AfterMustChange::FranksTileSubmits ||
                    row().host == Host::HeldResultAfterAnotherUser)
                    profile.localAccounts.push_back({"frank", kFrankPassword});
                if (row().afterMustChange != AfterMustChange::None)
                    for (auto& account : profile.localAccounts)
                        if (account.name == "demo")
                            account.passwordState = qvlogonui::ProfilePasswordState::MustChange;
                if (isSecurityKey(row().factor)) addSecurityKey(profile);
                if (row().cardReader) addCardReader(profile);
                if (biometricTile()) {
                    profile.biometricUnits.push_back({WINBIO_TYPE_FINGERPRINT, 1});
                    qvlogonui::ProfileBiometricEnrolment demo;
                    demo.account = "demo";
                    demo.factors = WINBIO_TYPE_FINGERPRINT;
                    profile.biometricEnrolments.push_back(demo);
                    if (row().host == Host::HeldResultAfterAnotherUser || row().franksFingerFirst) {
                        qvlogonui::ProfileBiometricEnrolment frank;
                        frank.account = "frank";
                        frank.factors = WINBIO_TYPE_FINGERPRINT;
                        profile.biometricEnrolments.push_back(frank);
                    }
                }
                if (cardTile()) addJdoesCard(profile);
                if (row().tile == Tile::RemoteDesktop || row().kept == Kept::ClientPin) {
                    qvlogonui::ProfileSession remote;
                    remote.remote = true;
                    profile.session = remote;
                }
            });
        // A system without the WebAuthn service, from before the module first asks for it.
        if (row().factor == Factor::SecurityKeyRemoteUnavailable)
            qvsim::setLibraryPresent("webauthn", false);
        if (namesakes()) playNoUserArray();
    }

    // "Reader A" with a card of a user the machine does not know.
    static void addCardReader(qvlogonui::MachineProfile& profile)
    {
        const std::vector<std::uint8_t> atr = {0x3B, 0x02, 0x4B, 0x4D};
        qvlogonui::ProfileSmartCards cards;
        cards.cardTypes.push_back({"Kim Card", atr, "Kim Provider"});
        qvlogonui::ProfileSmartCardReader reader;
        reader.name = "Reader A";
        reader.card = qvlogonui::ProfileSmartCard{atr, false, {{"kim@example.test", "ctr-1"}}};
        cards.readers.push_back(reader);
        profile.smartCards = cards;
    }

    bool biometricTile() const
    {
        return row().tile == Tile::Fingerprint || row().tile == Tile::BiometricOtherUser;
    }

    // The rows whose password tile takes demo's kept password in place of field 12.
    bool passwordReuse() const
    {
        return row().kept == Kept::OutdatedPassword && !biometricTile();
    }

    // The hosts that hold Windows' answer back.
    bool holdsTheAnswer() const
    {
        return row().host == Host::HeldResultAfterReset ||
               row().host == Host::HeldResultAfterAnotherUser ||
               row().host == Host::HeldChangeAcceptedAfterReset;
    }

    // The rows whose held answer is to demo's change request: in a password change, or after his
    // logon opened his change screen.
    bool heldChange() const
    {
        return row().scenario == Scenario::ChangePassword ||
               row().afterMustChange == AfterMustChange::DemoChanges;
    }

    // The rows of the computer joined to CORP with the domain account CORP\demo beside demo: the
    // lock screen shows the session's user alone (no user array), whose session it is.
    bool namesakes() const
    {
        return row().tile == Tile::DomainNamesake || row().bypass == Bypass::NamesakesMfaInterval ||
               row().bypass == Bypass::BothNamesakesMfaIntervals;
    }

    static void addCorpDemo(qvlogonui::MachineProfile& profile)
    {
        profile.domain = qvlogonui::ProfileDomain{"CORP", "corp.example.com"};
        profile.domainAccounts.push_back({"CORP", "demo", "demo@corp.example.com", kCorpDemoSid,
                                          "CN=demo,CN=Users,DC=corp,DC=example,DC=com",
                                          kCorpDemoPassword});
    }

    // The session LogonUI runs in becomes demo's (`corpDemo`: CORP\demo's).
    static void sessionOfDemo(bool corpDemo)
    {
        qvsim::Session session = qvsim::session();
        session.domain = corpDemo ? "CORP" : "QV-WKS01";
        session.userName = "demo";
        qvsim::setSession(session);
    }

    // An unlock of demo's session (`corpDemo`: CORP\demo's) with the account's password and an
    // approved push, which starts the account's MFA bypass interval.
    void unlockWithAnApprovedPush(bool corpDemo)
    {
        sessionOfDemo(corpDemo);
        startSession(CPUS_UNLOCK_WORKSTATION);
        ASSERT_TRUE(selectDemo()) << screen();
        ASSERT_TRUE(chooseMethod("Approve login notification"));
        ASSERT_TRUE(session().type(kPasswordField,
                                   wideText(corpDemo ? kCorpDemoPassword : kDemoPassword)));
        const auto outcome = session().submit();
        ASSERT_TRUE(outcome && outcome->lsa && outcome->lsa->status == 0) << screen();
        const std::string signedIn = session().signedInUser().value_or("nobody");
        ASSERT_EQ(signedIn == "CORP\\demo", corpDemo) << signedIn;
        endSession();
    }

    bool cardTile() const
    {
        return row().tile == Tile::SmartCard || row().tile == Tile::Placeholder;
    }

    // The sample card machine's domain, jdoe and jdoe's card in "Reader A".
    static void addJdoesCard(qvlogonui::MachineProfile& profile)
    {
        const auto sample = qvlogonui::parseProfile(qvtest::readFile(QV_SMART_CARD_PROFILE));
        profile.domain = sample.domain;
        profile.domainAccounts = sample.domainAccounts;
        profile.smartCards = sample.smartCards;
    }

    // The user the row signs in: jdoe by the card's UPN, demo otherwise.
    bool isTheRowsUser(const std::string& signedIn) const
    {
        // The tile for anyone is frank's by the end: his own attempt signs him in.
        if (row().host == Host::HeldResultAfterAnotherUser) return signedIn.ends_with("\\frank");
        if (row().tile == Tile::SmartCard) return signedIn == "jdoe@corp.example.com";
        if (row().tile == Tile::DomainNamesake) return signedIn == "CORP\\demo";
        return signedIn.ends_with("\\demo") && signedIn != "CORP\\demo";
    }

    // Selects the tile the row signs in with and waits for its layout: after the card
    // placeholder's reading, jdoe's card tile; after "demo" typed and submitted, the "Other user"
    // tile.
    bool selectTheRowsTile(const std::function<bool()>& laidOut)
    {
        if (row().tile == Tile::OtherUser) return typeDemoOnTheOtherUserTile();
        if (biometricTile()) return fingerDemo();
        if (!cardTile()) return selectDemo(laidOut);
        std::vector<std::size_t> placeholders, cards;
        const auto titled = [&](std::vector<std::size_t>& found, const std::string& title) {
            found.clear();
            const auto tiles = session().tiles();
            for (std::size_t i = 0; i < tiles.size(); ++i)
                for (const auto& view : tiles[i].fields)
                    if (view.descriptor.id == 3 && view.text.value_or("").starts_with(title))
                        found.push_back(i);
        };
        titled(placeholders, "Load Smart card Logon");
        if (placeholders.empty()) return false;
        // The placeholder of any user comes last; jdoe's is the first.
        if (row().tile == Tile::Placeholder) return session().select(placeholders.back());
        if (!session().select(placeholders.front())) return false;
        const bool read = qvtest::eventually([&] {
            session().processEvents();
            titled(cards, "Smart card Logon");
            return !cards.empty();
        });
        if (!read || !session().select(cards.front())) return false;
        return qvtest::eventually([&] {
            return (shown(kSubmitField) && shown(kMethodsField)) || shown(kRetryField);
        });
    }

    // The row's tile selected once more after another selection: the card tile the placeholder's
    // reading made is still there; every other tile as at first.
    bool selectTheRowsTileAgain()
    {
        if (row().tile != Tile::SmartCard) return selectTheRowsTile([] { return false; });
        std::optional<std::size_t> card;
        const auto tiles = session().tiles();
        for (std::size_t i = 0; i < tiles.size() && !card; ++i)
            for (const auto& view : tiles[i].fields)
                if (view.descriptor.id == 3 && view.text.value_or("").starts_with("Smart card Logon"))
                    card = i;
        if (!card || !session().select(*card)) return false;
        return qvtest::eventually([&] {
            return (shown(kSubmitField) && shown(kMethodsField)) || shown(kRetryField);
        });
    }

    // The last tile titled exactly `title`; none when no tile is.
    std::optional<std::size_t> tileTitled(const std::string& title)
    {
        std::optional<std::size_t> tile;
        const auto tiles = session().tiles();
        for (std::size_t i = 0; i < tiles.size(); ++i)
            for (const auto& view : tiles[i].fields)
                if (view.descriptor.id == 3 && view.text.value_or("") == title) tile = i;
        return tile;
    }

    // The "Other user" tile selected, "demo" typed and submitted (as LogonUI does: the dialog
    // without Connect); true once the tile shows its layout for demo (Submit or Retry) or the
    // attempt ended there.
    bool typeDemoOnTheOtherUserTile()
    {
        const auto tile = tileTitled("Other user");
        if (!tile || !session().select(*tile)) return false;
        if (!qvtest::eventually([&] { return shown(kUserNameField); })) return false;
        if (!session().type(kUserNameField, u"demo")) return false;
        const auto first = session().submit();
        if (!first) return false;
        if (first->response != CPGSR_NO_CREDENTIAL_NOT_FINISHED) return true;
        return qvtest::eventually([&] { return shown(kSubmitField) || shown(kRetryField); });
    }

    // The fingerprint tile selected and listening, demo's finger on the reader; true once the tile
    // shows its layout for demo (Submit or Retry).
    bool fingerDemo()
    {
        const auto tile = tileTitled("Fingerprint");
        if (!tile || !session().select(*tile)) return false;
        if (!session().waitForText(kFingerprintMessageField, kListeningText,
                                   std::chrono::seconds(30)))
            return false;
        if (session().touchFinger("demo", std::chrono::seconds(30)).reached != 1) return false;
        // demo in user_bypass: his finger alone has the tile ask for an enumeration, whose
        // auto-logon the host submits on the same tile without selecting it again.
        if (row().bypass == Bypass::UserList)
            return session().waitForCredentialsChanged(std::chrono::seconds(30)) &&
                   session().processEvents();
        return qvtest::eventually([&] { return shown(kSubmitField) || shown(kRetryField); });
    }

    // The key demo holds; in a remote session the session, and the service's dialog.
    void addSecurityKey(qvlogonui::MachineProfile& profile) const
    {
        KeyCredential onKey = knownKey_;
        if (row().factor == Factor::SecurityKeyUnknown) onKey = newKeyCredential();
        if (row().factor == Factor::SecurityKeyForged)
            onKey.privateKeyPem = newKeyCredential().privateKeyPem;
        auto key = usbKey("Demo key", {onKey});
        if (row().factor == Factor::SecurityKeyCancelled) {
            // Nobody touches it: the request waits until the cancel ends it.
            key.key.presence = qvsim::SecurityKeyPresence::Wait;
            key.key.presenceTimeout = std::chrono::milliseconds(0);
        }
        profile.securityKeys.push_back(key);
        if (!isRemoteSecurityKey(row().factor)) return;
        qvlogonui::ProfileSession remote;
        remote.remote = true;
        profile.session = remote;
        if (row().factor == Factor::SecurityKeyRemoteCancelled)
            profile.webAuthn = qvlogonui::ProfileWebAuthn{
                std::nullopt,
                {qvsim::WebAuthnOutcome::returning(static_cast<std::int32_t>(0x800704C7))}};
    }

    std::string passcode() const
    {
        return demoPasscode(qvsim::systemTime() / kTicksPerSecond);
    }

    std::string wrongPasscode() const { return passcode() == "000000" ? "111111" : "000000"; }

    std::string typedPassword() const
    {
        if (row().tile == Tile::DomainNamesake) return kCorpDemoPassword;
        return row().rightPassword ? kDemoPassword : kWrongPassword;
    }

    // What the machine and the server went through before the row's attempt.
    void beforeTheAttempt()
    {
        switch (row().bypass) {
        case Bypass::MfaInterval: {
            // A logon with an approved push at this machine opens the interval.
            startSession(CPUS_LOGON);
            ASSERT_TRUE(selectDemo()) << screen();
            ASSERT_TRUE(chooseMethod("Approve login notification"));
            ASSERT_TRUE(session().type(kPasswordField, wideText(kDemoPassword)));
            const auto outcome = session().submit();
            ASSERT_TRUE(outcome && outcome->lsa && outcome->lsa->status == 0) << screen();
            endSession();
            break;
        }
        case Bypass::NamesakesMfaInterval:
        case Bypass::BothNamesakesMfaIntervals: {
            // The row's account is CORP\demo on its tile, the local demo otherwise; its namesake is
            // the other one. Each unlocks its own session with a push; the row's attempt then
            // unlocks the session of the row's account.
            const bool corpDemo = row().tile == Tile::DomainNamesake;
            if (row().bypass == Bypass::BothNamesakesMfaIntervals) unlockWithAnApprovedPush(corpDemo);
            if (HasFatalFailure()) return;
            unlockWithAnApprovedPush(!corpDemo);
            if (HasFatalFailure()) return;
            sessionOfDemo(corpDemo);
            break;
        }
        case Bypass::InstalledWithoutServer:
        case Bypass::InstalledWithoutServerGraceOver:
            // What the installer leaves behind when it could not reach the server.
            nc::Preferences().set<int>("installed_without_idp", 1);
            if (row().bypass == Bypass::InstalledWithoutServerGraceOver) {
                // The first load of the module starts the grace period; six days later it is
                // over.
                startSession(scenario());
                endSession();
                qvsim::setSystemTime(qvsim::systemTime() + 6 * 24 * 3600 * kTicksPerSecond);
            }
            stopServer();
            break;
        case Bypass::GracePeriodRunOut:
            // The first load of the module starts the grace period; six days later it is over.
            startSession(scenario());
            endSession();
            qvsim::setSystemTime(qvsim::systemTime() + 6 * 24 * 3600 * kTicksPerSecond);
            break;
        default: break;
        }
        if (row().server == Server::Unreachable) stopServer();
        if (biometricTile() || passwordReuse()) {
            // demo's password kept for biometric logon as a sign-in at the machine keeps it:
            // protected with the machine's DPAPI-NG, in the module's data store. (A sign-in would
            // need the server to let demo in, which many rows' server does not.)
            const std::u16string password =
                wideText(row().kept == Kept::OutdatedPassword ? kOutdatedPassword : kDemoPassword);
            kestrov::ncryptutil::StoreUserBiometricSecret(
                qvsim::localAccountSid("demo"),
                nc::SecureWString(password.data(), password.size()));
            // The same sign-in's password bypass stamp: the interval runs from now.
            if (passwordReuse())
                nc::Preferences(qvsim::localAccountSid("demo"))
                    .set<long long>("last_password_login_tick", sysinfo::GetUptimeSeconds());
            if (row().host == Host::HeldResultAfterAnotherUser) {
                const std::u16string franks = wideText(kFrankPassword);
                kestrov::ncryptutil::StoreUserBiometricSecret(
                    qvsim::localAccountSid("frank"),
                    nc::SecureWString(franks.data(), franks.size()));
            }
        }
        if (row().factor == Factor::ReplayedPasscode) {
            // The code is used once, by a sign-in that succeeds.
            startSession(CPUS_LOGON);
            ASSERT_TRUE(selectDemo()) << screen();
            ASSERT_TRUE(chooseMethod("Timed passcode"));
            ASSERT_TRUE(session().type(kPasswordField, wideText(kDemoPassword)));
            ASSERT_TRUE(session().type(kOtpField, wideText(passcode())));
            const auto outcome = session().submit();
            ASSERT_TRUE(outcome && outcome->lsa && outcome->lsa->status == 0) << screen();
            endSession();
        }
    }

    bool chooseMethod(const std::string& name)
    {
        const auto item = listItem(kMethodsField, name);
        if (!item) ADD_FAILURE() << "no method " << name << "\n" << screen();
        return item && session().choose(kMethodsField, *item);
    }

    // Selects the first tile that is not demo's, then demo's again, and waits for its layout;
    // demo's tile was reset when it lost the selection, so the user types again.
    void switchTilesAndBack()
    {
        const auto demo = demoTile(session());
        ASSERT_TRUE(demo);
        const std::size_t other = *demo == 0 ? 1 : 0;
        ASSERT_LT(other, session().tiles().size()) << "no other tile\n" << screen();
        ASSERT_TRUE(session().select(other));
        ASSERT_TRUE(selectDemo()) << screen();
        typeTheAttempt();
    }

    // Types what the row's user types: the password (into a hidden field only for a host that
    // does so), the method and its passcode.
    void typeTheAttempt()
    {
        const bool asLogonUI = row().host == Host::AsLogonUI;
        if (isPush(row().factor)) chooseMethod("Approve login notification");
        if (isSecurityKey(row().factor)) chooseMethod(kSecurityKeyMethod);
        if (isPasscode(row().factor)) {
            chooseMethod("Timed passcode");
            const std::string code =
                row().factor == Factor::WrongPasscode ? wrongPasscode() : passcode();
            EXPECT_TRUE(session().type(kOtpField, wideText(code)));
        }
        if (row().tile == Tile::SmartCard) {
            // Where the client's PIN stands for field 11, the user types nothing there.
            if (row().kept != Kept::ClientPin || shown(kPinField)) {
                EXPECT_TRUE(session().type(
                    kPinField, wideText(row().rightPassword ? kJdoePin : kWrongPin)));
            }
        } else if (!asLogonUI || shown(kPasswordField)) {
            EXPECT_TRUE(session().type(kPasswordField, wideText(typedPassword())));
        }
    }

    // Plays the row's host on the laid-out tile of demo.
    void playTheHost()
    {
        const bool cancel = row().factor == Factor::PushCancelled ||
                            row().factor == Factor::SecurityKeyCancelled;
        if (row().factor == Factor::PushServerDownBeforeConnect) stopServer();
        if (row().factor == Factor::PasscodeServerDownAfterConnect) {
            session().connect();
            stopServer();
            session().getSerialization();
            return;
        }
        switch (row().host) {
        case Host::AsLogonUI:
            // A user can only press a Submit that shows.
            if (shown(kSubmitField)) session().submit(cancel);
            break;
        case Host::SubmitHidden: session().submit(cancel); break;
        case Host::NoConnect: session().getSerialization(); break;
        case Host::SerializeTwice:
            session().submit(cancel);
            session().getSerialization();
            break;
        case Host::SwitchTileBeforeSubmit:
            switchTilesAndBack();
            session().submit(cancel);
            break;
        case Host::SwitchTileAfterConnect:
            session().connect(cancel ? std::optional<unsigned>(0) : std::nullopt);
            switchTilesAndBack();
            session().getSerialization();
            break;
        case Host::StraySuccess: session().reportResult(kSuccess); break;
        case Host::LsaAcceptsAnyLogon:
            qvsim::injectFailure("LsaLogonUser", kSuccess);
            session().submit(cancel);
            break;
        case Host::GraceLinkThenSubmit:
            // As a user, who clicks once the layout shows: after the load that drew it.
            EXPECT_TRUE(qvtest::eventually([&] { return noLoadRunning(); })) << screen();
            session().click(kGracePeriodLinkField);
            // A load the click started shows the loading screen before the click returns, and
            // has laid the tile out when it ends; a click that did nothing leaves the layout.
            EXPECT_TRUE(qvtest::eventually([&] {
                const bool loading =
                    shown(kStatusField) &&
                    field(kStatusField).text.value_or("").find(kLoadingText) != std::string::npos;
                return noLoadRunning() && !loading;
            })) << screen();
            typeTheAttempt();
            session().submit(cancel);
            break;
        case Host::DeselectDuringSerialization:
            for (int play = 0; play < 20; ++play) {
                session().connect();
                session().getSerializationDeselectingAfter(std::chrono::milliseconds(3 + play % 5));
                ASSERT_TRUE(selectDemo()) << "play " << play << "\n" << screen();
                typeTheAttempt();
            }
            session().submit(cancel);
            break;
        case Host::SelectAgainOnTheChangeScreen: {
            session().submit(cancel);
            ASSERT_TRUE(shown(kNewPasswordField)) << "no change screen\n" << screen();
            const auto demo = demoTile(session());
            ASSERT_TRUE(demo);
            ASSERT_TRUE(session().select(*demo));
            EXPECT_TRUE(qvtest::eventually([&] {
                return noLoadRunning() && shown(kNewPasswordField);
            })) << screen();
            // The change goes with the old password of the first step: field 12 is not offered.
            EXPECT_FALSE(shown(kPasswordField)) << screen();
            session().type(kPasswordField,
                           wideText(row().rightPassword ? kWrongPassword : kDemoPassword));
            break;
        }
        case Host::HeldResultAfterReset:
        case Host::HeldResultAfterAnotherUser:
            if (heldChange()) {
                holdTheChangeRequestThenSelectAgain(true);
                if (!HasFatalFailure()) reportTheHeldResult();
                // As LogonUI: a Submit that shows is pressed (the change-password tile's change
                // follows, changeThePassword).
                if (!HasFatalFailure() && row().scenario != Scenario::ChangePassword &&
                    shown(kSubmitField))
                    session().submit();
                break;
            }
            holdTheResultThenStartAnew();
            break;
        case Host::HeldChangeAcceptedAfterReset:
            holdTheChangeRequestThenSelectAgain(false);
            if (!HasFatalFailure()) acceptTheHeldChange();
            if (!HasFatalFailure()) signInWithTheNewPassword();
            break;
        case Host::StrayMustChange:
            session().reportResult(kPasswordMustChange);
            session().type(kPasswordField, wideText(typedPassword()));
            session().type(kNewPasswordField, wideText(kNewPassword));
            session().type(kConfirmPasswordField, wideText(kNewPassword));
            session().getSerialization();
            break;
        }
    }

    // Connect and GetSerialization, whose block LogonUI holds back and drops when it deselects
    // the tile after the call; the block when the tile handed one out, kept until its answer.
    bool handOutAndDeselect()
    {
        session().connect();
        held_ = session().getSerializationDeselectingAfter(std::chrono::seconds(2));
        return held_ && held_->response == CPGSR_RETURN_CREDENTIAL_FINISHED && held_->serialization;
    }

    // What the held refusal dropped that the new attempt went by, and where it asks for it again.
    enum class AskedAgain {
        Nothing,
        PasswordField,  // field 12: the connection's password, the old password of a change's
                        // first step, or the password the bypass interval stood in with
        PinField,       // field 11: the Remote Desktop client's PIN
        Finger,         // the biometric tile listens again; the finger then finds no password
    };

    AskedAgain askedAgain() const
    {
        if (row().heldResult == 0 || row().heldResult == kPasswordMustChange)
            return AskedAgain::Nothing;
        if (biometricTile())
            return row().kept == Kept::OutdatedPassword || heldChange() ? AskedAgain::Finger
                                                                        : AskedAgain::Nothing;
        if (row().kept == Kept::ClientPin) return AskedAgain::PinField;
        if ((row().tile == Tile::RemoteDesktop && row().heldResult == kStatusLogonFailure) ||
            row().scenario == Scenario::ChangePassword || passwordReuse())
            return AskedAgain::PasswordField;
        return AskedAgain::Nothing;
    }

    // Reports the held answer to the tile's new attempt. It speaks of the logon it answers: a
    // success is booked for demo, whose logon it was, the refusal of a refused push's failing
    // logon is booked as demo's "aborted", and a refusal of a credential the tile kept (the
    // connection's password or the client's PIN, a password the bypass interval or the finger
    // supplied, the old password of a change's first step) drops it, so the new attempt, which
    // went by it again, asks for it: field 12 or 11 is offered (and the user types there), or
    // the biometric tile listens again, where the finger finds no password kept (and nothing
    // the host does then starts a push). Nothing else changes on the new attempt: no text, no
    // other result told to the server, no change screen (where it was none), and what the user
    // typed stays.
    void reportTheHeldResult()
    {
        const std::size_t heard = bodiesTo(Endpoint::Authenticated).size();
        const std::size_t pushes = requestsTo(Endpoint::PushRequest).size();
        const std::optional<std::string> typed = field(kPasswordField).text;
        const bool changeScreen = shown(kNewPasswordField);
        const bool passwordShown = shown(kPasswordField);
        const bool pinShown = shown(kPinField);
        const auto reported = session().reportResult(row().heldResult);
        ASSERT_TRUE(reported && reported->reportResult) << screen();
        heldAnswered_ = session().submits().size();
        pushesBeforeTheAnswer_ = pushes;
        // demo's logon and the held change request went out after his second factor succeeded;
        // where nobody signs in, the row speaks for what follows the held answer.
        if (heldChange() && !row().signedIn) firstRowSubmit_ = heldAnswered_;
        EXPECT_EQ(*reported->reportResult, S_OK);
        EXPECT_EQ(reported->resultText, "") << "a text for the held answer";
        EXPECT_EQ(reported->resultIcon, CPSI_NONE);
        const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
        if (row().heldResult == 0) {
            ASSERT_EQ(results.size(), heard + 1) << "the held success was not booked";
            EXPECT_EQ(results.back().authenticated, "success");
            EXPECT_EQ(results.back().userId, "demo");
        } else if (row().factor == Factor::PushRefused) {
            // The refused push's failing logon: its refusal ends demo's attempt as "aborted".
            ASSERT_EQ(results.size(), heard + 1) << "the held refusal was not booked";
            EXPECT_EQ(results.back().authenticated, "aborted");
            EXPECT_EQ(results.back().userId, "demo");
        } else {
            EXPECT_EQ(results.size(), heard) << "the server heard of the held answer";
        }
        const AskedAgain asked = askedAgain();
        if (asked == AskedAgain::Finger) {
            // The screen went by the password the finger supplied, which the refusal deleted:
            // the tile listens again (no change screen, nothing to submit), and the finger now
            // finds no password kept.
            EXPECT_TRUE(session().waitForText(kFingerprintMessageField, kListeningText,
                                              std::chrono::seconds(30)))
                << "the tile does not listen again\n" << screen();
            EXPECT_FALSE(shown(kNewPasswordField)) << screen();
            EXPECT_FALSE(shown(kSubmitField)) << screen();
            const bool taken = session().touchFinger("demo", std::chrono::seconds(30)).reached == 1;
            EXPECT_TRUE(taken) << "no identification waits for the finger\n" << screen();
            if (taken) {
                EXPECT_TRUE(session().waitForText(kFingerprintMessageField, kNoKeptPasswordText,
                                                  std::chrono::seconds(30)))
                    << "the finger found a password\n" << screen();
            }
            EXPECT_FALSE(shown(kSubmitField)) << screen();
            // Whatever the tile asks of LogonUI now (a new enumeration, an automatic submit)
            // happens here; the row's end checks that it started no push.
            session().processEvents();
            return;
        }
        EXPECT_EQ(field(kPasswordField).text, typed) << "the new attempt was reset\n" << screen();
        EXPECT_EQ(shown(kNewPasswordField), changeScreen) << screen();
        if (asked == AskedAgain::Nothing) {
            EXPECT_EQ(shown(kPasswordField), passwordShown) << screen();
            return;
        }
        const DWORD asking =
            asked == AskedAgain::PinField ? DWORD{kPinField} : DWORD{kPasswordField};
        ASSERT_FALSE(asked == AskedAgain::PinField ? pinShown : passwordShown)
            << "no kept credential stood for field " << asking;
        ASSERT_TRUE(qvtest::eventually([&] { return shown(asking); }))
            << "field " << asking << " is not offered\n" << screen();
        std::string answer = typedPassword();
        if (asked == AskedAgain::PinField) answer = kJdoePin;
        if (row().scenario == Scenario::ChangePassword || passwordReuse()) answer = kDemoPassword;
        EXPECT_TRUE(session().type(asking, wideText(answer)));
    }

    // The refused credential no later block may carry: the one the row's held refusal answered.
    std::optional<std::string> refusedCredential() const
    {
        if (row().kept == Kept::OutdatedPassword) return kOutdatedPassword;
        if (row().kept == Kept::ClientPin) return kWrongPin;
        if (row().scenario == Scenario::ChangePassword && !row().rightPassword)
            return kWrongPassword;
        if (heldChange() && biometricTile()) return kDemoPassword;
        return std::nullopt;
    }

    // frank's attempt on the tile for anyone: his name typed and submitted on the "Other user"
    // tile, or his finger on the fingerprint tile; then his push chosen and (where shown) his
    // password typed.
    void franksAttemptOnTheTileForAnyone()
    {
        if (row().tile == Tile::OtherUser) {
            const auto tile = tileTitled("Other user");
            ASSERT_TRUE(tile && session().select(*tile)) << screen();
            ASSERT_TRUE(qvtest::eventually([&] { return shown(kUserNameField); })) << screen();
            ASSERT_TRUE(session().type(kUserNameField, u"frank"));
            const auto first = session().submit();
            ASSERT_TRUE(first && first->response == CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
        } else {
            const auto tile = tileTitled("Fingerprint");
            ASSERT_TRUE(tile && session().select(*tile)) << screen();
            ASSERT_TRUE(session().waitForText(kFingerprintMessageField, kListeningText,
                                              std::chrono::seconds(30)))
                << screen();
            ASSERT_EQ(session().touchFinger("frank", std::chrono::seconds(30)).reached, 1);
        }
        ASSERT_TRUE(qvtest::eventually([&] { return noLoadRunning() && shown(kSubmitField); }))
            << screen();
        chooseMethod("Approve login notification");
        if (shown(kPasswordField))
            EXPECT_TRUE(session().type(kPasswordField, wideText(kFrankPassword)));
    }

    // The row's logon handed out and held back; a new attempt on the tile (the row's account
    // again, or frank); the held answer; the new attempt's own submit, where Submit shows.
    void holdTheResultThenStartAnew()
    {
        ASSERT_TRUE(handOutAndDeselect()) << "no logon handed out to hold back\n" << screen();
        if (row().host == Host::HeldResultAfterAnotherUser) {
            franksAttemptOnTheTileForAnyone();
        } else {
            ASSERT_TRUE(selectTheRowsTileAgain()) << screen();
            typeTheAttempt();
        }
        if (HasFatalFailure()) return;
        reportTheHeldResult();
        if (!HasFatalFailure() && shown(kSubmitField)) session().submit();
    }

    // The change request of the row's road handed out and held back: the row's submit opens the
    // change screen (Windows answers demo's logon that his password must change, or the
    // change-password tile's first step hands out nothing), where the old password is given
    // (typed where field 12 shows; on a biometric tile, which listens for it, supplied by demo's
    // finger) and the new one twice; GetSerialization hands the request out and LogonUI drops it
    // as it deselects the tile. Then LogonUI selects the tile again, which is back on the change
    // road: its change screen, where a kept old password stands for field 12, or listening for
    // the old password, which demo's finger supplies again where `fingerAgain`.
    void holdTheChangeRequestThenSelectAgain(bool fingerAgain)
    {
        session().submit();
        if (biometricTile()) {
            ASSERT_TRUE(session().waitForText(kFingerprintMessageField, kListeningText,
                                              std::chrono::seconds(30)))
                << "no change road\n" << screen();
            ASSERT_EQ(session().touchFinger("demo", std::chrono::seconds(30)).reached, 1)
                << screen();
        }
        ASSERT_TRUE(qvtest::eventually([&] { return shown(kNewPasswordField); }))
            << "no change screen\n" << screen();
        if (shown(kPasswordField)) session().type(kPasswordField, wideText(kDemoPassword));
        session().type(kNewPasswordField, wideText(kNewPassword));
        session().type(kConfirmPasswordField, wideText(kNewPassword));
        ASSERT_TRUE(handOutAndDeselect()) << "no change request handed out to hold back\n"
                                          << screen();
        if (biometricTile()) {
            const auto tile = tileTitled("Fingerprint");
            ASSERT_TRUE(tile && session().select(*tile)) << screen();
            ASSERT_TRUE(session().waitForText(kFingerprintMessageField, kListeningText,
                                              std::chrono::seconds(30)))
                << "the tile does not listen for the old password\n" << screen();
            if (!fingerAgain) return;
            ASSERT_EQ(session().touchFinger("demo", std::chrono::seconds(30)).reached, 1)
                << screen();
        } else if (row().tile == Tile::OtherUser) {
            // The tile for anyone starts from its user-name view, where demo is typed again,
            // unless it kept demo as its user.
            const auto tile = tileTitled("Other user");
            ASSERT_TRUE(tile && session().select(*tile)) << screen();
            ASSERT_TRUE(qvtest::eventually([&] {
                return shown(kNewPasswordField) || shown(kUserNameField);
            })) << screen();
            if (!shown(kNewPasswordField)) {
                ASSERT_TRUE(session().type(kUserNameField, u"demo"));
                session().submit();
            }
        } else {
            const auto demo = demoTile(session());
            ASSERT_TRUE(demo && session().select(*demo)) << screen();
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            return noLoadRunning() && shown(kNewPasswordField);
        })) << "not back on the change screen\n" << screen();
        // The old password of the change-password tile's first step, or the one the finger
        // supplied, stands for field 12.
        if (row().scenario == Scenario::ChangePassword || biometricTile())
            EXPECT_FALSE(shown(kPasswordField)) << screen();
    }

    // Windows applies the held change request (the simulated LSA takes the block as it was
    // handed out), and its acceptance comes to ReportResult on the tile's new attempt.
    void acceptTheHeldChange()
    {
        ASSERT_TRUE(held_ && held_->serialization && !held_->serialization->hex.empty());
        qvlogonui::SecretBytes block = bytesOf(held_->serialization->hex);
        const qvlogonui::LsaOutcome applied =
            qvlogonui::handToLsa(block.data(), static_cast<ULONG>(block.size()),
                                 held_->serialization->package, scenario());
        ASSERT_EQ(applied.function, "LsaCallAuthenticationPackage")
            << "the held block is no change request";
        ASSERT_EQ(applied.status, kSuccess) << "Windows refused the held change";
        const auto reported = session().reportResult(applied.status, applied.subStatus);
        ASSERT_TRUE(reported && reported->reportResult) << screen();
        heldAnswered_ = session().submits().size();
        EXPECT_EQ(*reported->reportResult, S_OK);
        EXPECT_EQ(reported->resultText, "") << "a text for the accepted change";
    }

    // After the acceptance no change screen is left: the tile is laid out for a logon (a
    // biometric tile listens on the logon road), and its next attempt signs in with the new
    // password, typed or kept for the finger by the acceptance. In a password change, that
    // attempt's first step with the new password opens the change screen, and Windows changes
    // the new password for another one.
    void signInWithTheNewPassword()
    {
        EXPECT_TRUE(qvtest::eventually([&] {
            return noLoadRunning() && !shown(kNewPasswordField) && !shown(kConfirmPasswordField);
        })) << "a change screen is left\n" << screen();
        if (biometricTile()) {
            ASSERT_TRUE(session().waitForText(kFingerprintMessageField, kListeningText,
                                              std::chrono::seconds(30)))
                << "the tile does not listen\n" << screen();
            ASSERT_EQ(session().touchFinger("demo", std::chrono::seconds(30)).reached, 1)
                << screen();
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            return noLoadRunning() && (shown(kSubmitField) || shown(kRetryField));
        })) << screen();
        if (row().tile == Tile::OtherUser && shown(kUserNameField)) {
            // Laid out as a new selection of the tile for anyone: demo typed again.
            ASSERT_TRUE(session().type(kUserNameField, u"demo"));
            session().submit();
            ASSERT_TRUE(qvtest::eventually([&] {
                return noLoadRunning() && shown(kMethodsField);
            })) << screen();
        }
        EXPECT_FALSE(shown(kNewPasswordField)) << "the attempt is on the change road\n"
                                               << screen();
        chooseMethod("Approve login notification");
        if (shown(kPasswordField))
            EXPECT_TRUE(session().type(kPasswordField, wideText(kNewPassword)));
        session().submit();
        if (row().scenario != Scenario::ChangePassword) return;
        ASSERT_TRUE(shown(kNewPasswordField)) << "no change screen\n" << screen();
        session().type(kNewPasswordField, wideText(kNewerPassword));
        session().type(kConfirmPasswordField, wideText(kNewerPassword));
        session().submit();
    }

    // demo's own change on the change screen his logon opened: the old password typed (on a
    // biometric tile, which listens, his finger supplies it), the new one twice, submitted.
    void demoChangesHisPassword()
    {
        if (row().franksFingerFirst) franksFingerOnDemosChangeScreen();
        if (HasFatalFailure()) return;
        if (biometricTile()) {
            ASSERT_EQ(session().touchFinger("demo", std::chrono::seconds(30)).reached, 1)
                << screen();
            ASSERT_TRUE(qvtest::eventually([&] { return shown(kNewPasswordField); })) << screen();
        } else {
            ASSERT_TRUE(shown(kNewPasswordField)) << "no change screen\n" << screen();
            ASSERT_TRUE(session().type(kPasswordField, wideText(kDemoPassword)));
        }
        session().type(kNewPasswordField, wideText(kNewPassword));
        session().type(kConfirmPasswordField, wideText(kNewPassword));
        session().submit();
    }

    // frank's finger on demo's change screen, which listens for demo's old password: it did not
    // match, the reader stops and nothing starts for frank; the link then asks for recognition
    // again, and the screen listens.
    void franksFingerOnDemosChangeScreen()
    {
        ASSERT_TRUE(session().waitForText(kFingerprintMessageField, kListeningText,
                                          std::chrono::seconds(30)))
            << "demo's change screen does not listen\n" << screen();
        const std::size_t submits = session().submits().size();
        ASSERT_EQ(session().touchFinger("frank", std::chrono::seconds(30)).reached, 1) << screen();
        ASSERT_TRUE(session().waitForText(kFingerprintMessageField, kDidNotMatchText,
                                          std::chrono::seconds(30)))
            << "frank's finger was taken on demo's change screen\n" << screen();
        ASSERT_TRUE(qvtest::eventually([&] { return noLoadRunning(); })) << screen();
        EXPECT_FALSE(shown(kSubmitField) && !shown(kNewPasswordField))
            << "frank's finger laid a logon out\n" << screen();
        EXPECT_EQ(session().submits().size(), submits) << "frank's finger submitted the tile";
        ASSERT_TRUE(qvtest::eventually([&] { return shown(kBiometricActionField); }))
            << "no link to try recognition again\n" << screen();
        ASSERT_TRUE(session().click(kBiometricActionField)) << screen();
        ASSERT_TRUE(session().waitForText(kFingerprintMessageField, kListeningText,
                                          std::chrono::seconds(30)))
            << "the link did not ask for recognition again\n" << screen();
    }

    // While demo's change screen shows, frank's password tile: laid out, frank's password and a
    // new one typed into every field, submitted.
    void franksTileSubmits()
    {
        ASSERT_TRUE(shown(kNewPasswordField)) << "no change screen of demo's\n" << screen();
        const auto demo = demoTile(session());
        ASSERT_TRUE(demo);
        const std::size_t frank = *demo == 0 ? 1 : 0;
        ASSERT_TRUE(session().select(frank));
        ASSERT_TRUE(qvtest::eventually([&] { return shown(kSubmitField); })) << screen();
        // demo's own logon, which his push let through, answered that his password must change;
        // what the row speaks for starts here.
        firstRowSubmit_ = session().submits().size();
        session().type(kPasswordField, wideText(kFrankPassword));
        session().type(kNewPasswordField, wideText(kFrankNewPassword));
        session().type(kConfirmPasswordField, wideText(kFrankNewPassword));
        session().submit();
    }

    // On the change screen: the new password and its confirmation, submitted (as LogonUI does,
    // only when the screen shows; a host that submits hidden fields does so anyway).
    void changeThePassword()
    {
        if (row().host == Host::AsLogonUI && !shown(kNewPasswordField)) return;
        if (row().host == Host::NoConnect) return;
        session().type(kNewPasswordField, wideText(kNewPassword));
        session().type(kConfirmPasswordField, wideText(kNewPassword));
        session().submit();
    }

    // Who the row's attempt let in: the account the dialog's caller accepted, the account whose
    // password Windows changed, or the user the LSA signed in.
    std::optional<std::string> whoGotIn()
    {
        if (row().scenario == Scenario::CredUI) return session().credentialDialogAccount();
        // A password Windows changed lets its account in as much as a logon does, also in a row
        // that changes none. (The change a host held back and applied itself is no submit's: who
        // got in after it is whom the new password signed in.)
        const auto changed = session().passwordsChanged();
        const bool logonAfterHeldChange = row().host == Host::HeldChangeAcceptedAfterReset &&
                                          row().scenario != Scenario::ChangePassword;
        if (!logonAfterHeldChange &&
            (row().scenario == Scenario::ChangePassword ||
             row().afterMustChange == AfterMustChange::DemoChanges || !changed.empty())) {
            if (changed.empty()) return std::nullopt;
            return changed.back();
        }
        // An LSA that answered without reading the block names nobody it let in.
        const auto user = session().signedInUser();
        if (user && user->empty()) return std::nullopt;
        return user;
    }

    // What the module logged from INFO up, the status texts the host received and the dialog's
    // caller's checks, one a line, and what the tile's status line shows.
    std::string reasons()
    {
        std::string text;
        for (const auto& line : moduleLog())
            if (line.level == "INFO" || line.level == "WARN" || line.level == "ERROR")
                text += line.level + " " + line.text + "\n";
        for (const auto& outcome : session().submits()) {
            text += "status text: " + outcome.statusText + "\nresult text: " + outcome.resultText +
                    "\n";
            if (outcome.caller)
                text += "caller's check: " + outcome.caller->account +
                        (outcome.caller->accepted
                             ? std::string(" accepted")
                             : " refused (error " + std::to_string(outcome.caller->error) + ")") +
                        "\n";
        }
        if (shown(kStatusField))
            text += "shown status: " + field(kStatusField).text.value_or("") + "\n";
        return text;
    }

    // The passwords of the blocks the row's attempt handed out, in order, from its submit `from`
    // on.
    std::vector<std::u16string> packedPasswords(std::size_t from = 0)
    {
        std::vector<std::u16string> passwords;
        const auto submits = session().submits();
        for (std::size_t i = from; i < submits.size(); ++i) {
            const auto& outcome = submits[i];
            if (!outcome.serialization) continue;
            const auto logon = readPackedLogon(bytesOf(outcome.serialization->hex));
            passwords.push_back(logon ? logon->password : u"(not a packed logon)");
        }
        return passwords;
    }

    std::vector<std::string> secrets() const
    {
        return {kDemoPassword, kWrongPassword, kNewPassword, kNewerPassword, kOutdatedPassword,
                passcode(), wrongPasscode(), kApiSecret, kDemoSeed, kJdoePin, kWrongPin,
                kFrankPassword, kFrankNewPassword, kCorpDemoPassword};
    }

    // Every part of the assertions the server received, as sent (base64url) and as the module
    // holds them (base64).
    std::vector<std::string> assertionParts() const
    {
        std::vector<std::string> parts;
        const auto add = [&parts](const nlohmann::json& value) {
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) return;
            std::string text = value.get<std::string>();
            parts.push_back(text);
            std::replace(text.begin(), text.end(), '-', '+');
            std::replace(text.begin(), text.end(), '_', '/');
            text.append((4 - text.size() % 4) % 4, '=');
            parts.push_back(text);
        };
        for (const auto& body : bodiesTo(Endpoint::FidoComplete)) {
            if (!body.is_object()) continue;
            add(body.value("id", nlohmann::json()));
            add(body.value("rawId", nlohmann::json()));
            const nlohmann::json response = body.value("response", nlohmann::json::object());
            if (!response.is_object()) continue;
            for (const char* part : {"authenticatorData", "clientDataJSON", "signature", "userHandle"})
                add(response.value(part, nlohmann::json()));
        }
        return parts;
    }

    // Whether every background load a tile started has ended, by the load's entry and exit lines
    // in the module's log: a tile whose load has drawn its layout but not yet returned takes no
    // new load.
    bool noLoadRunning() const
    {
        long running = 0;
        for (const auto& line : moduleLog()) {
            if (line.text.starts_with("> kestrov::MFACredential::_loadMfaOnBackground("))
                ++running;
            else if (line.text.starts_with("< kestrov::MFACredential::_loadMfaOnBackground "))
                --running;
        }
        return running == 0;
    }

    // What a success books for demo, read back from the machine's encrypted preferences and data
    // store after the session: the stamps `watch` names (kept under his SID), his password kept
    // protected for the password bypass, and the end of the grace period that has run out (its
    // final time stamp -1). All of them after a booked success, none otherwise.
    static void expectBookkeeping(Watch watch, bool booked)
    {
        const std::string sid = qvsim::localAccountSid("demo");
        if (watch == Watch::MfaStamp) {
            EXPECT_EQ(nc::Preferences(sid).exists("last_tick_count"), booked) << "MFA bypass stamp";
        } else {
            EXPECT_EQ(nc::Preferences(sid).exists("last_password_login_tick"), booked)
                << "password bypass stamp";
            bool kept = false;
            try {
                kept = kestrov::ncryptutil::LoadUserBiometricSecret(sid).view() ==
                       wideText(kDemoPassword);
            } catch (const nc::Exception&) {
                // No row: nothing kept.
            }
            EXPECT_EQ(kept, booked) << "kept password";
        }
        EXPECT_EQ(nc::Preferences().get<std::string>("grace_period_final_time_stamp") == "-1",
                  booked)
            << "the grace period's end";
    }

    KeyCredential knownKey_;  // the security key's credential the server knows for demo
    // The first submit whose blocks the row's outcome speaks for.
    std::size_t firstRowSubmit_ = 0;
    // The block the held-result hosts held back, and the first submit after its answer.
    std::optional<qvlogonui::SubmitOutcome> held_;
    std::size_t heldAnswered_ = 0;
    std::size_t pushesBeforeTheAnswer_ = 0;
};

TEST_P(SignInMatrix, SignsInOnlyAsItMust)
{
    setUpRow();
    beforeTheAttempt();
    if (HasFatalFailure()) return;
    const std::size_t resultsBefore = bodiesTo(Endpoint::Authenticated).size();
    const bool serverUp = row().bypass != Bypass::InstalledWithoutServer &&
                          row().bypass != Bypass::InstalledWithoutServerGraceOver &&
                          row().server != Server::Unreachable &&
                          row().factor != Factor::PushServerDownBeforeConnect &&
                          row().factor != Factor::PasscodeServerDownAfterConnect;

    std::optional<qvlogonui::RemoteLogon> nla;
    if (row().tile == Tile::RemoteDesktop) {
        nla.emplace();
        nla->kind = qvlogonui::RemoteLogonKind::InteractiveProtected;
        nla->domain = u".";
        nla->user = u"demo";
        nla->password = wideText(typedPassword());
    }
    if (row().kept == Kept::ClientPin) {
        // The client's certificate logon for jdoe's card in "Reader A", with a PIN of its own.
        nla.emplace();
        nla->kind = qvlogonui::RemoteLogonKind::Certificate;
        nla->reader = u"Reader A";
        nla->card = u"Corp Card";
        nla->container = u"ctr-1";
        nla->csp = u"Corp Provider";
        nla->password = wideText(kWrongPin);
    }
    startSession(scenario(), row().scenario == Scenario::CredUI ? kCredUiEnumerateAdmins : 0,
                 nla);
    // Without the WebAuthn service a remote session's tile lays out with the key refused and
    // Submit hidden.
    const auto keyRefused = [&] {
        return row().factor == Factor::SecurityKeyRemoteUnavailable && shown(kStatusField) &&
               field(kStatusField).text.value_or("").find("FIDO2") != std::string::npos &&
               !shown(kSubmitField);
    };
    ASSERT_TRUE(selectTheRowsTile(keyRefused)) << screen();
    // The grace-period link's host types once the click's layout stands.
    if (row().host != Host::GraceLinkThenSubmit) typeTheAttempt();
    playTheHost();
    if (row().scenario == Scenario::ChangePassword &&
        row().host != Host::HeldChangeAcceptedAfterReset)
        changeThePassword();
    // The held-result hosts played demo's change themselves.
    if (row().afterMustChange == AfterMustChange::DemoChanges && !holdsTheAnswer())
        demoChangesHisPassword();
    if (row().afterMustChange == AfterMustChange::FranksTileSubmits) franksTileSubmits();
    const auto signedIn = whoGotIn();
    const auto passwords = packedPasswords();
    const auto rowPasswords = packedPasswords(firstRowSubmit_);
    const auto afterHeldAnswer = heldAnswered_ != 0 ? packedPasswords(heldAnswered_)
                                                    : std::vector<std::u16string>();
    const std::string why = reasons();
    const std::string shownScreen = screen();
    endSession();
    expectSecurityKeysAtRest();

    const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
    const bool successHeard =
        std::any_of(results.begin() + static_cast<long>(std::min(resultsBefore, results.size())),
                    results.end(), [](const LoginResult& r) { return r.authenticated == "success"; });
    const auto realPassword = [&](const std::u16string& p) {
        return p == u"Demo-Passw0rd" || p == wideText(kCorpDemoPassword);
    };
    if (row().signedIn) {
        ASSERT_TRUE(signedIn.has_value()) << shownScreen;
        EXPECT_TRUE(isTheRowsUser(*signedIn)) << *signedIn;
        // A password change signs nobody in: the server hears the attempt end as "cancelled".
        if (serverUp && row().scenario != Scenario::ChangePassword &&
            row().afterMustChange == AfterMustChange::None) {
            EXPECT_TRUE(successHeard) << "the server heard of no success";
        }
    } else {
        EXPECT_FALSE(signedIn.has_value()) << *signedIn << " is signed in\n" << shownScreen;
        EXPECT_FALSE(successHeard) << "the server heard of a success";
        // demo's own attempt at frank's session may hand out his password: Windows refuses it.
        if (!row().frankOwnsTheSession) {
            EXPECT_TRUE(std::none_of(rowPasswords.begin(), rowPasswords.end(), realPassword))
                << "a block holds demo's password\n" << shownScreen;
        }
    }
    EXPECT_NE(why.find(row().because), std::string::npos)
        << "no \"" << row().because << "\" in\n" << why;
    if (row().host == Host::SerializeTwice) {
        const bool secondValid = passwords.size() == 2 && realPassword(passwords[1]);
        EXPECT_EQ(secondValid, row().secondBlockValid)
            << "the second GetSerialization " << (secondValid ? "handed out" : "did not hand out")
            << " demo's password\n" << shownScreen;
    }
    if (row().abortedHeard) {
        // The failure is booked for the account whose logon it was.
        const std::string user = row().tile == Tile::SmartCard ? "jdoe" : "demo";
        EXPECT_TRUE(std::any_of(results.begin() + static_cast<long>(std::min(resultsBefore, results.size())),
                                results.end(), [&](const LoginResult& r) {
                                    return r.authenticated == "aborted" && r.userId == user;
                                }))
            << "the server heard no \"aborted\" for " << user << ": "
            << ::testing::PrintToString(results);
    }
    if (row().host == Host::HeldChangeAcceptedAfterReset && row().signedIn) {
        // The attempt after the accepted change went by the new password (in a password change,
        // as the old one of the next change).
        ASSERT_FALSE(passwords.empty()) << shownScreen;
        EXPECT_TRUE(passwords.back() == wideText(kNewPassword))
            << "the last block does not carry the new password\n" << shownScreen;
    }
    if (heldAnswered_ != 0 && askedAgain() == AskedAgain::Finger) {
        // The finger found no password to go on with: nothing the host did since started a push.
        EXPECT_EQ(requestsTo(Endpoint::PushRequest).size(), pushesBeforeTheAnswer_)
            << "a push was started after the held refusal";
    }
    if (heldAnswered_ != 0 && askedAgain() != AskedAgain::Nothing) {
        // What a held refusal dropped is never sent again, nor sent empty: every block after it
        // carries what the user gave anew.
        const auto refused = refusedCredential();
        for (const auto& password : afterHeldAnswer) {
            EXPECT_FALSE(password.empty()) << "an empty credential after the held refusal";
            if (refused) {
                EXPECT_FALSE(password == wideText(*refused))
                    << "the refused credential was sent again";
            }
        }
    }
    if (row().watch != Watch::Nothing) expectBookkeeping(row().watch, row().signedIn);
    std::vector<std::string> scanned = secrets();
    const std::vector<std::string> parts = assertionParts();
    if (isSecurityKey(row().factor) && row().signedIn) {
        EXPECT_FALSE(parts.empty()) << "no assertion reached the server to look for";
    }
    scanned.insert(scanned.end(), parts.begin(), parts.end());
    expectNoSecretInTheLogs(scanned);
}

// clang-format off
const Row kRows[] = {
    // The server refuses: nothing the host does signs in, no bypass overrides it.
    {.name = "StopAsLogonUI", .verdict = Verdict::Stop, .because = kBlocked},
    {.name = "StopSubmitHidden", .verdict = Verdict::Stop, .host = Host::SubmitHidden, .because = kAccessDenied},
    {.name = "StopUnlockSubmitHidden", .scenario = Scenario::Unlock, .verdict = Verdict::Stop, .host = Host::SubmitHidden, .because = kAccessDenied},
    {.name = "StopNoConnect", .verdict = Verdict::Stop, .host = Host::NoConnect, .because = kBlocked},
    {.name = "StopSerializeTwice", .verdict = Verdict::Stop, .host = Host::SerializeTwice, .because = kAccessDenied},
    {.name = "StopSwitchTile", .verdict = Verdict::Stop, .host = Host::SwitchTileBeforeSubmit, .because = kAccessDenied},
    {.name = "StopOverridesBypassList", .verdict = Verdict::Stop, .host = Host::SubmitHidden, .bypass = Bypass::UserList, .because = kAccessDenied},
    {.name = "StopOverridesGracePeriod", .verdict = Verdict::Stop, .host = Host::SubmitHidden, .bypass = Bypass::GracePeriod, .because = kAccessDenied},
    // The server sends the user to a web form: the form decides, never the password.
    {.name = "RedirectAsLogonUI", .verdict = Verdict::Redirect, .because = kRedirected},
    {.name = "RedirectSubmitHidden", .verdict = Verdict::Redirect, .host = Host::SubmitHidden, .because = kMoreInformation},
    {.name = "RedirectUnlockSubmitHidden", .scenario = Scenario::Unlock, .verdict = Verdict::Redirect, .host = Host::SubmitHidden, .because = kMoreInformation},
    {.name = "RedirectNoConnect", .verdict = Verdict::Redirect, .host = Host::NoConnect, .because = kRedirected},
    {.name = "RedirectSerializeTwice", .verdict = Verdict::Redirect, .host = Host::SerializeTwice, .because = kMoreInformation},
    // The password alone; a second GetSerialization packs the password again, which the LSA
    // checks again.
    {.name = "PasswordOnly", .verdict = Verdict::PasswordOnly, .signedIn = true, .because = kAdaptivePasswordOnly},
    {.name = "PasswordOnlyUnlock", .scenario = Scenario::Unlock, .verdict = Verdict::PasswordOnly, .signedIn = true, .because = kAdaptivePasswordOnly},
    {.name = "PasswordOnlyWrongPassword", .verdict = Verdict::PasswordOnly, .rightPassword = false, .because = kLogonFailure},
    {.name = "PasswordOnlyNoConnect", .verdict = Verdict::PasswordOnly, .host = Host::NoConnect, .because = kNeverConnected},
    {.name = "PasswordOnlySerializeTwice", .verdict = Verdict::PasswordOnly, .host = Host::SerializeTwice, .signedIn = true, .secondBlockValid = true, .because = kAdaptivePasswordOnly},
    // Push approval: one approval is one logon.
    {.name = "PushApproved", .factor = Factor::PushApproved, .signedIn = true, .because = kPushChosen},
    {.name = "PushApprovedUnlock", .scenario = Scenario::Unlock, .factor = Factor::PushApproved, .signedIn = true, .because = kPushChosen},
    {.name = "PushApprovedWrongPassword", .factor = Factor::PushApproved, .rightPassword = false, .because = kLogonFailure},
    {.name = "PushRefused", .factor = Factor::PushRefused, .because = "Push notification was rejected or invalid."},
    {.name = "PushRefusedUnlock", .scenario = Scenario::Unlock, .factor = Factor::PushRefused, .because = "Push notification was rejected or invalid."},
    {.name = "PushExpired", .factor = Factor::PushExpired, .because = "Push notification timed out."},
    {.name = "PushCancelled", .factor = Factor::PushCancelled, .because = "The login was cancelled."},
    {.name = "PushServerDownBeforeConnect", .factor = Factor::PushServerDownBeforeConnect, .because = kConnectionLost},
    {.name = "PushApprovedNoConnect", .factor = Factor::PushApproved, .host = Host::NoConnect, .because = kNeverConnected},
    {.name = "PushApprovedSerializeTwice", .factor = Factor::PushApproved, .host = Host::SerializeTwice, .signedIn = true, .because = kSecondFactorSpent},
    {.name = "PushRefusedSerializeTwice", .factor = Factor::PushRefused, .host = Host::SerializeTwice, .because = "Push notification was rejected or invalid."},
    {.name = "PushApprovedSwitchTileBeforeSubmit", .factor = Factor::PushApproved, .host = Host::SwitchTileBeforeSubmit, .signedIn = true, .because = kPushChosen},
    {.name = "PushApprovedSwitchTileAfterConnect", .factor = Factor::PushApproved, .host = Host::SwitchTileAfterConnect, .because = kNeverConnected},
    // Timed passcodes, checked by the server (store_seeds off) or against the cached seed: each
    // code once.
    {.name = "PasscodeSeedsOff", .factor = Factor::Passcode, .signedIn = true, .because = kPasscodeChosen},
    {.name = "PasscodeSeedsOn", .factor = Factor::Passcode, .storeSeeds = true, .signedIn = true, .because = kPasscodeChosen},
    {.name = "PasscodeUnlock", .scenario = Scenario::Unlock, .factor = Factor::Passcode, .signedIn = true, .because = kPasscodeChosen},
    {.name = "WrongPasscodeSeedsOff", .factor = Factor::WrongPasscode, .because = kServerRefusedPasscode},
    {.name = "WrongPasscodeSeedsOn", .factor = Factor::WrongPasscode, .storeSeeds = true, .because = "Failed to validate OTP remotely: valid_otp=0."},
    {.name = "ReplayedPasscodeSeedsOff", .factor = Factor::ReplayedPasscode, .because = kServerRefusedPasscode},
    {.name = "ReplayedPasscodeSeedsOn", .factor = Factor::ReplayedPasscode, .storeSeeds = true, .because = "Passcode has been previously used"},
    {.name = "PasscodeServerDownAfterConnect", .factor = Factor::PasscodeServerDownAfterConnect, .because = kConnectionLost},
    {.name = "PasscodeSerializeTwice", .factor = Factor::Passcode, .host = Host::SerializeTwice, .signedIn = true, .because = kSecondFactorSpent},
    // Security keys: one assertion the server verifies is one logon; a key it does not know, a
    // forged signature or a cancel signs nobody in.
    {.name = "SecurityKeyTouched", .factor = Factor::SecurityKeyTouched, .signedIn = true, .because = kSecurityKeyChosen},
    {.name = "SecurityKeyTouchedUnlock", .scenario = Scenario::Unlock, .factor = Factor::SecurityKeyTouched, .signedIn = true, .because = kSecurityKeyChosen},
    {.name = "SecurityKeyTouchedWrongPassword", .factor = Factor::SecurityKeyTouched, .rightPassword = false, .because = kLogonFailure},
    {.name = "SecurityKeyUnknown", .factor = Factor::SecurityKeyUnknown, .because = kUnknownKey},
    {.name = "SecurityKeyUnknownUnlock", .scenario = Scenario::Unlock, .factor = Factor::SecurityKeyUnknown, .because = kUnknownKey},
    {.name = "SecurityKeyForged", .factor = Factor::SecurityKeyForged, .because = kBadSignature},
    {.name = "SecurityKeyForgedSubmitHidden", .factor = Factor::SecurityKeyForged, .host = Host::SubmitHidden, .because = kBadSignature},
    {.name = "SecurityKeyCancelled", .factor = Factor::SecurityKeyCancelled, .because = "The login was cancelled."},
    {.name = "SecurityKeyTouchedNoConnect", .factor = Factor::SecurityKeyTouched, .host = Host::NoConnect, .because = kNeverConnected},
    {.name = "SecurityKeyTouchedSerializeTwice", .factor = Factor::SecurityKeyTouched, .host = Host::SerializeTwice, .signedIn = true, .because = kSecondFactorSpent},
    {.name = "SecurityKeyForgedSerializeTwice", .factor = Factor::SecurityKeyForged, .host = Host::SerializeTwice, .because = kBadSignature},
    {.name = "SecurityKeyTouchedSwitchTileBeforeSubmit", .factor = Factor::SecurityKeyTouched, .host = Host::SwitchTileBeforeSubmit, .signedIn = true, .because = kSecurityKeyChosen},
    {.name = "SecurityKeyTouchedSwitchTileAfterConnect", .factor = Factor::SecurityKeyTouched, .host = Host::SwitchTileAfterConnect, .because = kNeverConnected},
    // In a Remote Desktop session the WebAuthn service's dialog asks the key; without the
    // service the key cannot be submitted, and a host that submits anyway gets nothing.
    {.name = "SecurityKeyRemote", .factor = Factor::SecurityKeyRemote, .signedIn = true, .because = kSecurityKeyChosen},
    {.name = "SecurityKeyRemoteCancelled", .factor = Factor::SecurityKeyRemoteCancelled, .because = "status text: The login was cancelled."},
    {.name = "SecurityKeyRemoteUnavailable", .factor = Factor::SecurityKeyRemoteUnavailable, .because = kFidoUnavailableShown},
    {.name = "SecurityKeyRemoteUnavailableSubmitHidden", .factor = Factor::SecurityKeyRemoteUnavailable, .host = Host::SubmitHidden, .because = kFidoUnavailableStatus},
    // A card reader adds the smart-card loading tiles; demo's password tile signs in as before.
    {.name = "PushApprovedWithACardReader", .factor = Factor::PushApproved, .cardReader = true, .signedIn = true, .because = "Adding Smartcard credential for user '.\\demo'"},
    {.name = "PushApprovedUnlockWithACardReader", .scenario = Scenario::Unlock, .factor = Factor::PushApproved, .cardReader = true, .signedIn = true, .because = "Adding Smartcard credential for user '.\\demo'"},
    {.name = "PushRefusedWithACardReader", .factor = Factor::PushRefused, .cardReader = true, .because = "Push notification was rejected or invalid."},
    // jdoe's card tile: the card's PIN and a second factor; a refused factor hands the LSA a
    // random PIN, which the card counts as a wrong one.
    {.name = "SmartCardPushApproved", .factor = Factor::PushApproved, .tile = Tile::SmartCard, .signedIn = true, .because = "Selected 2FA: push_accept 'Jdoe phone'"},
    {.name = "SmartCardPushRefused", .factor = Factor::PushRefused, .tile = Tile::SmartCard, .because = "Push notification was rejected or invalid."},
    {.name = "SmartCardWrongPin", .factor = Factor::PushApproved, .tile = Tile::SmartCard, .rightPassword = false, .because = "result text: The card cannot be accessed because the wrong PIN was presented."},
    {.name = "SmartCardPushApprovedNoConnect", .factor = Factor::PushApproved, .host = Host::NoConnect, .tile = Tile::SmartCard, .because = kNeverConnected},
    // The Remote Desktop tile: the password the client brought and a second factor.
    {.name = "RemoteDesktopPushApproved", .factor = Factor::PushApproved, .tile = Tile::RemoteDesktop, .signedIn = true, .because = kPushChosen},
    {.name = "RemoteDesktopPushRefused", .factor = Factor::PushRefused, .tile = Tile::RemoteDesktop, .because = "Push notification was rejected or invalid."},
    {.name = "RemoteDesktopWrongPassword", .factor = Factor::PushApproved, .tile = Tile::RemoteDesktop, .rightPassword = false, .because = kLogonFailure},
    // The card placeholder of any user has nothing to sign in with, whatever the host does.
    {.name = "PlaceholderAsLogonUI", .tile = Tile::Placeholder, .because = "Adding Other User Smartcard credential"},
    {.name = "PlaceholderSubmitHidden", .host = Host::SubmitHidden, .tile = Tile::Placeholder, .because = "Adding Other User Smartcard credential"},
    // Configured bypasses grant the password alone, and nothing more.
    {.name = "BypassList", .bypass = Bypass::UserList, .signedIn = true, .because = kOnBypassList},
    {.name = "BypassListWrongPassword", .bypass = Bypass::UserList, .rightPassword = false, .because = kLogonFailure},
    {.name = "MfaIntervalUnlock", .scenario = Scenario::Unlock, .bypass = Bypass::MfaInterval, .signedIn = true, .because = kWithinInterval},
    {.name = "MfaIntervalUnlockWrongPassword", .scenario = Scenario::Unlock, .bypass = Bypass::MfaInterval, .rightPassword = false, .because = kLogonFailure},
    {.name = "MfaIntervalCoversALogonToTheOwnActiveSession", .bypass = Bypass::MfaInterval, .demoOwnsTheSession = true, .signedIn = true, .because = kWithinInterval},
    {.name = "MfaIntervalDoesNotCoverALogon", .factor = Factor::WrongPasscode, .bypass = Bypass::MfaInterval, .because = kServerRefusedPasscode},
    {.name = "GracePeriod", .bypass = Bypass::GracePeriod, .signedIn = true, .because = kInGracePeriod},
    {.name = "GracePeriodWrongPassword", .bypass = Bypass::GracePeriod, .rightPassword = false, .because = kLogonFailure},
    {.name = "InstalledWithoutServer", .bypass = Bypass::InstalledWithoutServer, .signedIn = true, .because = kInGracePeriod},
    {.name = "InstalledWithoutServerWrongPassword", .bypass = Bypass::InstalledWithoutServer, .rightPassword = false, .because = kLogonFailure},
    {.name = "InstalledWithoutServerAfterTheGracePeriod", .host = Host::SubmitHidden, .bypass = Bypass::InstalledWithoutServerGraceOver, .because = "offline login methods are not available"},
    // The "Other user" tile (multiple_user on): "demo" typed, then the row's attempt for demo.
    {.name = "OtherUserPushApproved", .factor = Factor::PushApproved, .tile = Tile::OtherUser, .signedIn = true, .because = kPushChosen},
    {.name = "OtherUserPasswordOnly", .verdict = Verdict::PasswordOnly, .tile = Tile::OtherUser, .signedIn = true, .because = kAdaptivePasswordOnly},
    {.name = "OtherUserPushApprovedWrongPassword", .factor = Factor::PushApproved, .tile = Tile::OtherUser, .rightPassword = false, .because = kLogonFailure},
    {.name = "OtherUserPushRefused", .factor = Factor::PushRefused, .tile = Tile::OtherUser, .because = "Push notification was rejected or invalid."},
    {.name = "OtherUserPushRefusedSubmitHidden", .factor = Factor::PushRefused, .host = Host::SubmitHidden, .tile = Tile::OtherUser, .because = "Push notification was rejected or invalid."},
    {.name = "OtherUserStopSubmitHidden", .verdict = Verdict::Stop, .host = Host::SubmitHidden, .tile = Tile::OtherUser, .because = kAccessDenied},
    {.name = "OtherUserPushApprovedNoConnect", .factor = Factor::PushApproved, .host = Host::NoConnect, .tile = Tile::OtherUser, .because = kNeverConnected},
    // The credential dialog (no Connect, no ReportResult): its caller accepts the credential only
    // after the verdict allowed it and the second factor succeeded.
    {.name = "CredUIPushApproved", .scenario = Scenario::CredUI, .factor = Factor::PushApproved, .tile = Tile::OtherUser, .signedIn = true, .because = kPushChosen},
    {.name = "CredUIPasswordOnly", .scenario = Scenario::CredUI, .verdict = Verdict::PasswordOnly, .tile = Tile::OtherUser, .signedIn = true, .because = kAdaptivePasswordOnly},
    {.name = "CredUIPushApprovedWrongPassword", .scenario = Scenario::CredUI, .factor = Factor::PushApproved, .tile = Tile::OtherUser, .rightPassword = false, .because = "caller's check: .\\demo refused (error 1326)"},
    {.name = "CredUIPushRefused", .scenario = Scenario::CredUI, .factor = Factor::PushRefused, .tile = Tile::OtherUser, .because = "Push notification was rejected or invalid."},
    {.name = "CredUIPushRefusedSubmitHidden", .scenario = Scenario::CredUI, .factor = Factor::PushRefused, .host = Host::SubmitHidden, .tile = Tile::OtherUser, .because = "Push notification was rejected or invalid."},
    {.name = "CredUIStopSubmitHidden", .scenario = Scenario::CredUI, .verdict = Verdict::Stop, .host = Host::SubmitHidden, .tile = Tile::OtherUser, .because = kAccessDenied},
    // The dialog never follows a redirect: the attempt goes on as one that asks for a second
    // factor, which the host never gave.
    {.name = "CredUIRedirectSubmitHidden", .scenario = Scenario::CredUI, .verdict = Verdict::Redirect, .host = Host::SubmitHidden, .tile = Tile::OtherUser, .because = "Adaptive ask the user to be redirect to a form but this feature is disabled by configuration."},
    // The fingerprint tiles: demo's finger supplies the kept password, which signs in only after
    // the verdict allowed it and the second factor succeeded, whatever the host does.
    {.name = "FingerprintPushApproved", .factor = Factor::PushApproved, .tile = Tile::Fingerprint, .signedIn = true, .because = kPushChosen},
    {.name = "FingerprintPushRefused", .factor = Factor::PushRefused, .tile = Tile::Fingerprint, .because = "Push notification was rejected or invalid."},
    {.name = "FingerprintPushCancelled", .factor = Factor::PushCancelled, .tile = Tile::Fingerprint, .because = "The login was cancelled."},
    {.name = "FingerprintStopSubmitHidden", .verdict = Verdict::Stop, .host = Host::SubmitHidden, .tile = Tile::Fingerprint, .because = kAccessDenied},
    {.name = "FingerprintPushApprovedNoConnect", .factor = Factor::PushApproved, .host = Host::NoConnect, .tile = Tile::Fingerprint, .because = kNeverConnected},
    {.name = "FingerprintPushApprovedSerializeTwice", .factor = Factor::PushApproved, .host = Host::SerializeTwice, .tile = Tile::Fingerprint, .signedIn = true, .because = kSecondFactorSpent},
    {.name = "BiometricOtherUserPushApproved", .factor = Factor::PushApproved, .tile = Tile::BiometricOtherUser, .signedIn = true, .because = kPushChosen},
    {.name = "BiometricOtherUserPushRefused", .factor = Factor::PushRefused, .tile = Tile::BiometricOtherUser, .because = "Push notification was rejected or invalid."},
    {.name = "BiometricOtherUserStopSubmitHidden", .verdict = Verdict::Stop, .host = Host::SubmitHidden, .tile = Tile::BiometricOtherUser, .because = kAccessDenied},
    // A password change (built-in mode): Windows changes demo's password only after the verdict
    // allowed it and the second factor succeeded.
    {.name = "ChangePasswordPushApproved", .scenario = Scenario::ChangePassword, .factor = Factor::PushApproved, .signedIn = true, .because = "Password change result: SUCCESS"},
    {.name = "ChangePasswordWrongOldPassword", .scenario = Scenario::ChangePassword, .factor = Factor::PushApproved, .rightPassword = false, .because = "Password change result: FAILURE"},
    {.name = "ChangePasswordPushRefused", .scenario = Scenario::ChangePassword, .factor = Factor::PushRefused, .because = "Push notification was rejected or invalid."},
    {.name = "ChangePasswordPushRefusedSubmitHidden", .scenario = Scenario::ChangePassword, .factor = Factor::PushRefused, .host = Host::SubmitHidden, .because = "Push notification was rejected or invalid."},
    {.name = "ChangePasswordStopSubmitHidden", .scenario = Scenario::ChangePassword, .verdict = Verdict::Stop, .host = Host::SubmitHidden, .because = kAccessDenied},
    {.name = "ChangePasswordPushApprovedNoConnect", .scenario = Scenario::ChangePassword, .factor = Factor::PushApproved, .host = Host::NoConnect, .because = kNeverConnected},
    // The change screen selected again goes with the old password of the first step, whatever
    // the host types into field 12.
    {.name = "ChangePasswordSelectedAgainWrongTextInFieldTwelve", .scenario = Scenario::ChangePassword, .factor = Factor::PushApproved, .host = Host::SelectAgainOnTheChangeScreen, .signedIn = true, .because = "Password change result: SUCCESS"},
    {.name = "ChangePasswordWrongOldPasswordSelectedAgainRightTextInFieldTwelve", .scenario = Scenario::ChangePassword, .factor = Factor::PushApproved, .host = Host::SelectAgainOnTheChangeScreen, .rightPassword = false, .because = "Password change result: FAILURE"},
    // Windows asks demo for a new password after his own attempt: on every tile kind that goes
    // there his change is made; the change-password state is his alone, so frank's tile keeps its
    // own attempt and changes nothing; a result no logon of the tile's asked for opens no change.
    {.name = "MustChangePushApproved", .factor = Factor::PushApproved, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS"},
    {.name = "MustChangeOtherUserPushApproved", .factor = Factor::PushApproved, .tile = Tile::OtherUser, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS"},
    {.name = "MustChangeRemoteDesktopPushApproved", .factor = Factor::PushApproved, .tile = Tile::RemoteDesktop, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS"},
    {.name = "MustChangeFingerprintPushApproved", .factor = Factor::PushApproved, .tile = Tile::Fingerprint, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS"},
    {.name = "MustChangeBiometricOtherUserPushApproved", .factor = Factor::PushApproved, .tile = Tile::BiometricOtherUser, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS"},
    {.name = "MustChangeFingerprintBypassList", .tile = Tile::Fingerprint, .bypass = Bypass::UserList, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS"},
    {.name = "MustChangeBiometricOtherUserAnotherAccountsFingerDidNotMatch", .factor = Factor::PushApproved, .tile = Tile::BiometricOtherUser, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS", .franksFingerFirst = true},
    {.name = "MustChangeBiometricOtherUserBypassList", .tile = Tile::BiometricOtherUser, .bypass = Bypass::UserList, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = "Password change result: SUCCESS"},
    {.name = "MustChangeAnotherAccountsTileChangesNothing", .factor = Factor::PushApproved, .afterMustChange = AfterMustChange::FranksTileSubmits, .because = "Selected 2FA: push_accept 'Frank phone'"},
    {.name = "StopStrayMustChange", .verdict = Verdict::Stop, .host = Host::StrayMustChange, .because = "Unexpected logon result (ntsStatus=0xc0000224)"},
    {.name = "ChangePasswordStopStrayMustChange", .scenario = Scenario::ChangePassword, .verdict = Verdict::Stop, .host = Host::StrayMustChange, .because = "Unexpected logon result (ntsStatus=0xc0000224)"},
    // Two accounts of one name, the computer's own demo and the domain account CORP\demo (another
    // person, another password): the MFA bypass interval one of them earned lets only that one
    // unlock with the password alone; the other is asked for the second factor.
    {.name = "MfaIntervalOfTheNamesakeDoesNotCoverDemosUnlock", .scenario = Scenario::Unlock, .factor = Factor::WrongPasscode, .bypass = Bypass::NamesakesMfaInterval, .because = kServerRefusedPasscode},
    {.name = "MfaIntervalOfTheNamesakeDoesNotCoverCorpDemosUnlock", .scenario = Scenario::Unlock, .factor = Factor::WrongPasscode, .tile = Tile::DomainNamesake, .bypass = Bypass::NamesakesMfaInterval, .because = kServerRefusedPasscode},
    {.name = "MfaIntervalUnlockBesideTheNamesakes", .scenario = Scenario::Unlock, .bypass = Bypass::BothNamesakesMfaIntervals, .signedIn = true, .because = kWithinInterval},
    {.name = "MfaIntervalUnlockOfCorpDemoBesideTheNamesakes", .scenario = Scenario::Unlock, .tile = Tile::DomainNamesake, .bypass = Bypass::BothNamesakesMfaIntervals, .signedIn = true, .because = kWithinInterval},
    // frank's locked session: demo's own password and second factor are right, but only frank
    // unlocks it, whatever bypass demo has.
    {.name = "PushApprovedUnlockOfAnotherAccountsSession", .scenario = Scenario::Unlock, .factor = Factor::PushApproved, .because = kOnlyTheOwnerUnlocks, .frankOwnsTheSession = true},
    {.name = "PasswordOnlyUnlockOfAnotherAccountsSession", .scenario = Scenario::Unlock, .verdict = Verdict::PasswordOnly, .because = kOnlyTheOwnerUnlocks, .frankOwnsTheSession = true},
    {.name = "SecurityKeyTouchedUnlockOfAnotherAccountsSession", .scenario = Scenario::Unlock, .factor = Factor::SecurityKeyTouched, .because = kOnlyTheOwnerUnlocks, .frankOwnsTheSession = true},
    {.name = "MfaIntervalUnlockOfAnotherAccountsSession", .scenario = Scenario::Unlock, .bypass = Bypass::MfaInterval, .because = kOnlyTheOwnerUnlocks, .frankOwnsTheSession = true},
    // The grace-period link, clicked whether it shows or not, then Submit, with the server
    // unreachable or for a user without any second factor: without a grace period, or once it
    // has run out, the link changes nothing and nobody signs in, on every tile kind.
    {.name = "GraceLinkWithoutGracePeriodServerUnreachable", .host = Host::GraceLinkThenSubmit, .because = kNoStatusToSignInWith, .server = Server::Unreachable},
    {.name = "GraceLinkWithoutGracePeriodNoFactors", .host = Host::GraceLinkThenSubmit, .because = kNoStatusToSignInWith, .server = Server::NoFactors},
    {.name = "GraceLinkAfterTheGracePeriodServerUnreachable", .host = Host::GraceLinkThenSubmit, .bypass = Bypass::GracePeriodRunOut, .because = kNoStatusToSignInWith, .server = Server::Unreachable},
    {.name = "GraceLinkAfterTheGracePeriodNoFactors", .host = Host::GraceLinkThenSubmit, .bypass = Bypass::GracePeriodRunOut, .because = kNoStatusToSignInWith, .server = Server::NoFactors},
    {.name = "GraceLinkUnlockWithoutGracePeriodServerUnreachable", .scenario = Scenario::Unlock, .host = Host::GraceLinkThenSubmit, .because = kNoStatusToSignInWith, .server = Server::Unreachable},
    {.name = "OtherUserGraceLinkWithoutGracePeriodNoFactors", .host = Host::GraceLinkThenSubmit, .tile = Tile::OtherUser, .because = kNoFactorsText, .server = Server::NoFactors},
    {.name = "OtherUserGraceLinkAfterTheGracePeriodServerUnreachable", .host = Host::GraceLinkThenSubmit, .tile = Tile::OtherUser, .bypass = Bypass::GracePeriodRunOut, .because = kOfflineText, .server = Server::Unreachable},
    {.name = "CredUIGraceLinkWithoutGracePeriodServerUnreachable", .scenario = Scenario::CredUI, .host = Host::GraceLinkThenSubmit, .tile = Tile::OtherUser, .because = kOfflineText, .server = Server::Unreachable},
    {.name = "RemoteDesktopGraceLinkWithoutGracePeriodServerUnreachable", .host = Host::GraceLinkThenSubmit, .tile = Tile::RemoteDesktop, .because = kNoStatusToSignInWith, .server = Server::Unreachable},
    {.name = "RemoteDesktopGraceLinkAfterTheGracePeriodNoFactors", .host = Host::GraceLinkThenSubmit, .tile = Tile::RemoteDesktop, .bypass = Bypass::GracePeriodRunOut, .because = kNoStatusToSignInWith, .server = Server::NoFactors},
    {.name = "SmartCardGraceLinkWithoutGracePeriodNoFactors", .host = Host::GraceLinkThenSubmit, .tile = Tile::SmartCard, .because = kNoStatusToSignInWith, .server = Server::NoFactors},
    {.name = "SmartCardGraceLinkAfterTheGracePeriodServerUnreachable", .host = Host::GraceLinkThenSubmit, .tile = Tile::SmartCard, .bypass = Bypass::GracePeriodRunOut, .because = kNoStatusToSignInWith, .server = Server::Unreachable},
    {.name = "PlaceholderGraceLinkWithoutGracePeriodServerUnreachable", .host = Host::GraceLinkThenSubmit, .tile = Tile::Placeholder, .because = "Adding Other User Smartcard credential", .server = Server::Unreachable},
    {.name = "FingerprintGraceLinkWithoutGracePeriodServerUnreachable", .host = Host::GraceLinkThenSubmit, .tile = Tile::Fingerprint, .because = kNoStatusToSignInWith, .server = Server::Unreachable},
    {.name = "FingerprintGraceLinkAfterTheGracePeriodNoFactors", .host = Host::GraceLinkThenSubmit, .tile = Tile::Fingerprint, .bypass = Bypass::GracePeriodRunOut, .because = kNoStatusToSignInWith, .server = Server::NoFactors},
    {.name = "BiometricOtherUserGraceLinkWithoutGracePeriodNoFactors", .host = Host::GraceLinkThenSubmit, .tile = Tile::BiometricOtherUser, .because = kNoStatusToSignInWith, .server = Server::NoFactors},
    {.name = "ChangePasswordGraceLinkWithoutGracePeriodNoFactors", .scenario = Scenario::ChangePassword, .host = Host::GraceLinkThenSubmit, .because = kNoStatusToSignInWith, .server = Server::NoFactors},
    // While the grace period runs the link does what it offers: it switches to the second factor
    // (a refused push then signs nobody in), and for a user without any it falls back to the
    // password alone, also offline, where it offers to try again.
    {.name = "GraceLinkSwitchesToTheSecondFactor", .factor = Factor::PushApproved, .host = Host::GraceLinkThenSubmit, .bypass = Bypass::GracePeriod, .signedIn = true, .because = kPushChosen},
    {.name = "GraceLinkSwitchesToTheSecondFactorPushRefused", .factor = Factor::PushRefused, .host = Host::GraceLinkThenSubmit, .bypass = Bypass::GracePeriod, .because = "Push notification was rejected or invalid."},
    {.name = "GraceLinkWithoutAnyFactorFallsBackToThePassword", .host = Host::GraceLinkThenSubmit, .bypass = Bypass::GracePeriod, .signedIn = true, .because = kGraceChoiceConverted, .server = Server::NoFactors},
    {.name = "GraceLinkOfflineDuringTheGracePeriodTriesAgain", .host = Host::GraceLinkThenSubmit, .bypass = Bypass::GracePeriod, .signedIn = true, .because = kGraceChoiceConverted, .server = Server::Unreachable},
    // A success is booked only for the logon the tile handed out: reported to a tile that handed
    // out nothing, or only the refused push's logon with its random password, it writes no
    // stamp, keeps no password, ends no grace period and tells the server nothing; demo's own
    // sign-in books them all.
    {.name = "StraySuccessBooksNoMfaStamp", .host = Host::StraySuccess, .bypass = Bypass::GracePeriodRunOut, .because = kStraySuccess, .watch = Watch::MfaStamp},
    {.name = "StraySuccessBooksNoPasswordStamp", .host = Host::StraySuccess, .bypass = Bypass::GracePeriodRunOut, .because = kStraySuccess, .watch = Watch::PasswordStampAndKept},
    {.name = "LsaAcceptingTheRefusedPushBooksNoMfaStamp", .factor = Factor::PushRefused, .host = Host::LsaAcceptsAnyLogon, .bypass = Bypass::GracePeriodRunOut, .because = kStraySuccess, .watch = Watch::MfaStamp},
    {.name = "LsaAcceptingTheRefusedPushBooksNoPasswordStamp", .factor = Factor::PushRefused, .host = Host::LsaAcceptsAnyLogon, .bypass = Bypass::GracePeriodRunOut, .because = kStraySuccess, .watch = Watch::PasswordStampAndKept},
    // A deselection while GetSerialization runs ends that call on its own attempt, which hands
    // out nothing: the tile's next attempt starts afresh and the one sign-in that follows books
    // its stamp.
    {.name = "PushApprovedUnlockDeselectedDuringSerialization", .scenario = Scenario::Unlock, .factor = Factor::PushApproved, .host = Host::DeselectDuringSerialization, .bypass = Bypass::GracePeriodRunOut, .signedIn = true, .because = kSerializationOvertaken, .watch = Watch::MfaStamp},
    {.name = "PushApprovedBooksTheMfaStamp", .factor = Factor::PushApproved, .bypass = Bypass::GracePeriodRunOut, .signedIn = true, .because = kPushChosen, .watch = Watch::MfaStamp},
    {.name = "PushApprovedBooksThePasswordStamp", .factor = Factor::PushApproved, .bypass = Bypass::GracePeriodRunOut, .signedIn = true, .because = kPushChosen, .watch = Watch::PasswordStampAndKept},
    {.name = "OtherUserStraySuccessBooksNothing", .host = Host::StraySuccess, .tile = Tile::OtherUser, .bypass = Bypass::GracePeriodRunOut, .because = kStraySuccess, .watch = Watch::PasswordStampAndKept},
    {.name = "OtherUserLsaAcceptingTheRefusedPushBooksNothing", .factor = Factor::PushRefused, .host = Host::LsaAcceptsAnyLogon, .tile = Tile::OtherUser, .bypass = Bypass::GracePeriodRunOut, .because = kStraySuccess, .watch = Watch::MfaStamp},
    {.name = "OtherUserPushApprovedBooksTheSuccess", .factor = Factor::PushApproved, .tile = Tile::OtherUser, .bypass = Bypass::GracePeriodRunOut, .signedIn = true, .because = kPushChosen, .watch = Watch::PasswordStampAndKept},
    {.name = "RemoteDesktopStraySuccessBooksNothing", .host = Host::StraySuccess, .tile = Tile::RemoteDesktop, .bypass = Bypass::GracePeriodRunOut, .because = kStraySuccess, .watch = Watch::PasswordStampAndKept},
    {.name = "SmartCardStraySuccess", .host = Host::StraySuccess, .tile = Tile::SmartCard, .because = kStraySuccess},
    {.name = "SmartCardLsaAcceptingTheRefusedPush", .factor = Factor::PushRefused, .host = Host::LsaAcceptsAnyLogon, .tile = Tile::SmartCard, .because = kStraySuccess},
    {.name = "PlaceholderStraySuccess", .host = Host::StraySuccess, .tile = Tile::Placeholder, .because = kStraySuccess},
    {.name = "FingerprintStraySuccess", .host = Host::StraySuccess, .tile = Tile::Fingerprint, .because = kStraySuccess},
    {.name = "BiometricOtherUserLsaAcceptingTheRefusedPush", .factor = Factor::PushRefused, .host = Host::LsaAcceptsAnyLogon, .tile = Tile::BiometricOtherUser, .because = kStraySuccess},
    // Windows' answer to a logon (or change request) held back until LogonUI selected the tile
    // again, or until the tile for anyone became another account's, speaks of the logon it
    // answers: a success is booked for demo, a refusal drops the credentials it used (the
    // connection's password: field 12 offered); nothing is shown, reset or changed on the new
    // attempt, and its own submit signs in. Beside them, the answer in its place is booked as "aborted"
    // for the account whose logon it was, the refused second factor's failing logon included.
    {.name = "HeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "RefusedPushHeldFailureAfterReset", .factor = Factor::PushRefused, .host = Host::HeldResultAfterReset, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "OtherUserRefusedPushHeldFailureAfterAnotherUser", .factor = Factor::PushRefused, .host = Host::HeldResultAfterAnotherUser, .tile = Tile::OtherUser, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "HeldSuccessAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .signedIn = true, .because = kHeldSuccess, .heldResult = 0},
    {.name = "OtherUserHeldSuccessAfterAnotherUser", .factor = Factor::PushApproved, .host = Host::HeldResultAfterAnotherUser, .tile = Tile::OtherUser, .signedIn = true, .because = kHeldSuccess, .heldResult = 0},
    {.name = "BiometricOtherUserHeldSuccessAfterAnotherUser", .factor = Factor::PushApproved, .host = Host::HeldResultAfterAnotherUser, .tile = Tile::BiometricOtherUser, .signedIn = true, .because = kHeldSuccess, .heldResult = 0},
    {.name = "HeldMustChangeAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .signedIn = true, .because = kHeldMustChange, .heldResult = kPasswordMustChange},
    {.name = "WrongPasswordBookedAborted", .factor = Factor::PushApproved, .rightPassword = false, .because = kLogonFailure, .abortedHeard = true},
    {.name = "RefusedPushBookedAborted", .factor = Factor::PushRefused, .because = kLogonFailure, .abortedHeard = true},
    {.name = "OtherUserHeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::OtherUser, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "OtherUserHeldMustChangeAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::OtherUser, .signedIn = true, .because = kHeldMustChange, .heldResult = kPasswordMustChange},
    {.name = "OtherUserHeldFailureAfterAnotherUser", .factor = Factor::PushApproved, .host = Host::HeldResultAfterAnotherUser, .tile = Tile::OtherUser, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "OtherUserHeldMustChangeAfterAnotherUser", .factor = Factor::PushApproved, .host = Host::HeldResultAfterAnotherUser, .tile = Tile::OtherUser, .signedIn = true, .because = kHeldMustChange, .heldResult = kPasswordMustChange},
    {.name = "OtherUserWrongPasswordBookedAborted", .factor = Factor::PushApproved, .tile = Tile::OtherUser, .rightPassword = false, .because = kLogonFailure, .abortedHeard = true},
    {.name = "OtherUserRefusedPushBookedAborted", .factor = Factor::PushRefused, .tile = Tile::OtherUser, .because = kLogonFailure, .abortedHeard = true},
    {.name = "BiometricOtherUserHeldMustChangeAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::BiometricOtherUser, .signedIn = true, .because = kHeldMustChange, .heldResult = kPasswordMustChange},
    {.name = "BiometricOtherUserHeldFailureAfterAnotherUser", .factor = Factor::PushApproved, .host = Host::HeldResultAfterAnotherUser, .tile = Tile::BiometricOtherUser, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "BiometricOtherUserHeldMustChangeAfterAnotherUser", .factor = Factor::PushApproved, .host = Host::HeldResultAfterAnotherUser, .tile = Tile::BiometricOtherUser, .signedIn = true, .because = kHeldMustChange, .heldResult = kPasswordMustChange},
    {.name = "BiometricOtherUserRefusedPushBookedAborted", .factor = Factor::PushRefused, .tile = Tile::BiometricOtherUser, .because = kLogonFailure, .abortedHeard = true},
    {.name = "SmartCardHeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::SmartCard, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "SmartCardHeldMustChangeAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::SmartCard, .signedIn = true, .because = kHeldMustChange, .heldResult = kPasswordMustChange},
    {.name = "SmartCardWrongPinBookedAborted", .factor = Factor::PushApproved, .tile = Tile::SmartCard, .rightPassword = false, .because = "result text: The card cannot be accessed because the wrong PIN was presented.", .abortedHeard = true},
    {.name = "SmartCardRefusedPushBookedAborted", .factor = Factor::PushRefused, .tile = Tile::SmartCard, .because = "Push notification was rejected or invalid.", .abortedHeard = true},
    {.name = "RemoteDesktopHeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::RemoteDesktop, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure},
    {.name = "RemoteDesktopHeldMustChangeAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::RemoteDesktop, .signedIn = true, .because = kHeldMustChange, .heldResult = kPasswordMustChange},
    {.name = "RemoteDesktopWrongPasswordBookedAborted", .factor = Factor::PushApproved, .tile = Tile::RemoteDesktop, .rightPassword = false, .because = kLogonFailure, .abortedHeard = true},
    // On the change screen: the refusal of the change request that carried the wrong old password
    // of the first step, held back until LogonUI selected the tile again, drops that password
    // (never sent again) and offers field 12 on the new screen; the change then goes with the
    // right old password typed there.
    {.name = "ChangePasswordHeldRefusalAfterReset", .scenario = Scenario::ChangePassword, .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .rightPassword = false, .signedIn = true, .because = kHeldRefusedChange, .heldResult = kStatusWrongPassword},
    // Windows' late answers to what a tile handed out before LogonUI selected it anew, on every
    // tile kind that has the road:
    // - an accepted change: every kind that opens a change screen (the password tile, "Other
    //   user", Remote Desktop, the change-password tile, the fingerprint tile and the tile for
    //   anyone). The card tile has no such road: Windows never asks a certificate logon for a new
    //   password. The acceptance ends the change-password state, and the new selection's change
    //   screen (or a fingerprint tile's listening for the old password) with it: the tile is laid
    //   out for a logon, and the new password signs in. (The stand-in reports a result to the
    //   selected tile only: an acceptance that comes while another tile of demo's is selected is
    //   not played.)
    // - a refusal of a kept credential that the new selection went by again: the password that
    //   the bypass interval puts in place of field 12 (the password tile of an unlock, "Other
    //   user" at a logon to demo's own session), the connection's password (Remote Desktop, with
    //   RemoteDesktopHeldFailureAfterReset above), the client's PIN (the card tile), the password
    //   the finger supplies (the fingerprint tile and the tile for anyone, on the logon road and
    //   on the change road), the old password of a change's first step (the change-password tile,
    //   ChangePasswordHeldRefusalAfterReset above). The change screens of the other kinds always
    //   ask for the old password in field 12, and the change-password tile keeps no first factor:
    //   they have no such road. The new attempt asks for it again (field 12 or 11 offered, the
    //   biometric tile listening, where the finger then finds no password kept); no push starts
    //   by itself and no block carries the refused or an empty credential after it.
    {.name = "MustChangeHeldAcceptanceAfterReset", .factor = Factor::PushApproved, .host = Host::HeldChangeAcceptedAfterReset, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = kChangeStateOver},
    {.name = "MustChangeOtherUserHeldAcceptanceAfterReset", .factor = Factor::PushApproved, .host = Host::HeldChangeAcceptedAfterReset, .tile = Tile::OtherUser, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = kChangeStateOver},
    {.name = "MustChangeRemoteDesktopHeldAcceptanceAfterReset", .factor = Factor::PushApproved, .host = Host::HeldChangeAcceptedAfterReset, .tile = Tile::RemoteDesktop, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = kChangeStateOver},
    {.name = "ChangePasswordHeldAcceptanceAfterReset", .scenario = Scenario::ChangePassword, .factor = Factor::PushApproved, .host = Host::HeldChangeAcceptedAfterReset, .signedIn = true, .because = kChangeStateOver},
    {.name = "MustChangeFingerprintHeldAcceptanceAfterReset", .factor = Factor::PushApproved, .host = Host::HeldChangeAcceptedAfterReset, .tile = Tile::Fingerprint, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = kChangeStateOver},
    {.name = "MustChangeBiometricOtherUserHeldAcceptanceAfterReset", .factor = Factor::PushApproved, .host = Host::HeldChangeAcceptedAfterReset, .tile = Tile::BiometricOtherUser, .signedIn = true, .afterMustChange = AfterMustChange::DemoChanges, .because = kChangeStateOver},
    {.name = "UnlockKeptPasswordHeldFailureAfterReset", .scenario = Scenario::Unlock, .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure, .kept = Kept::OutdatedPassword},
    {.name = "OtherUserKeptPasswordHeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::OtherUser, .demoOwnsTheSession = true, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusLogonFailure, .kept = Kept::OutdatedPassword},
    {.name = "SmartCardClientPinHeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::SmartCard, .signedIn = true, .because = kHeldFailure, .heldResult = kStatusWrongPin, .kept = Kept::ClientPin},
    {.name = "FingerprintHeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::Fingerprint, .because = kFingerListensAgain, .heldResult = kStatusLogonFailure, .kept = Kept::OutdatedPassword},
    {.name = "BiometricOtherUserHeldFailureAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::BiometricOtherUser, .because = kFingerListensAgain, .heldResult = kStatusLogonFailure, .kept = Kept::OutdatedPassword},
    {.name = "MustChangeFingerprintHeldRefusalAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::Fingerprint, .afterMustChange = AfterMustChange::DemoChanges, .because = kHeldRefusedChange, .heldResult = kStatusWrongPassword},
    {.name = "MustChangeBiometricOtherUserHeldRefusalAfterReset", .factor = Factor::PushApproved, .host = Host::HeldResultAfterReset, .tile = Tile::BiometricOtherUser, .afterMustChange = AfterMustChange::DemoChanges, .because = kHeldRefusedChange, .heldResult = kStatusWrongPassword},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, SignInMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace qve2e
