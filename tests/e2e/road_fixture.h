// The end-to-end roads of a password tile: the product's module loaded by the LogonUI stand-in's
// session in the test's process, the test identity server's library on an ephemeral port of
// 127.0.0.1 (HTTPS with a CA made for the test, signatures checked) serving the demo users of
// tools/testidp/demo_users.json, and the simulated machine, shared by both, set up from
// qvlogonui's default profile with the changes a road asks for. The simulated LSA checks every
// serialization against the machine's accounts; the module logs at level 6 into login.log under
// the machine root, which the roads read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credentialprovider.h"
#include "tests/support/program_run.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_directory.h"
#include "tools/logonui/profile.h"
#include "tools/logonui/remote_logon.h"
#include "tools/logonui/session.h"
#include "tools/testidp/test_identity_server.h"

namespace qve2e {

// The demo user's secrets as demo_users.json and the default profile hold them.
inline const std::string kDemoPassword = "Demo-Passw0rd";
inline const std::string kApiSecret = "8e5f939c6ad1f8418fb2294880f0a570";
inline const std::string kDemoSeed = "X5FUAL36K62PXTCUPKV5QWKPZHVS4KRZ";

// The system time's ticks (100 nanoseconds) in a second, and the real time in seconds since 1970,
// for roads that hold the machine's system time at the real one.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
std::int64_t realUnixSeconds();

// An ASCII text (a password, a PIN, a name the road types) as the UTF-16 text a tile takes.
std::u16string wideText(const std::string& ascii);

// The tile's fields the roads use.
enum Field : DWORD {
    kUserNameField = 8,  // the "Other user" tile's
    kFingerprintMessageField = 9,  // the biometric tiles' user line and prompts
    kPasswordField = 12,
    kMethodsField = 14,
    kOtpField = 17,
    kNewPasswordField = 18,
    kConfirmPasswordField = 19,
    kSubmitField = 27,
    kGracePeriodLinkField = 30,
    kStatusField = 32,
    kBottomWarningField = 41,
    kRetryField = 42,
};

// ---- Security keys ----
// The relying party the server names (its host) and the second-factor method of a "fido2" factor
// in 2FA Methods.
inline const std::string kRelyingParty = "127.0.0.1";
inline const std::string kSecurityKeyMethod = "Use registered FIDO2 device";
// What a Remote Desktop session's tile shows once it handed the key's request to the WebAuthn
// service, whose dialog asks the key.
inline const std::string kWebAuthnStarted =
    "We've initiated FIDO2 (WebAuthn) authentication.\nFollow the device prompts to authenticate "
    "and complete login.";

// A credential of demo's that a software security key holds and the server knows: its id, the
// key's private key and the public key the server verifies with.
struct KeyCredential {
    std::vector<std::uint8_t> id;
    std::string privateKeyPem;
    std::string publicKeyPem;
    // The key's counter before its first assertion.
    std::uint32_t signCount = 0;
    // The id in standard base64, as the server's users file gives it.
    std::string idBase64() const;
};
// A new credential: 32 random bytes of id and a new P-256 key.
KeyCredential newKeyCredential();

// A USB key holding `credentials`, plugged in at the start, presence given when asked.
qvlogonui::ProfileSecurityKey usbKey(const std::string& name,
                                     const std::vector<KeyCredential>& credentials);
// An NFC key holding `credentials`: the card of the NFC reader `reader`, which the profile's
// smart cards gain, lying on it at the start (the session's removeCard lifts it).
void addNfcKey(qvlogonui::MachineProfile& profile, const std::string& name,
               const std::string& reader, const std::vector<KeyCredential>& credentials);

// The server adjustment of the security-key roads: demo gains the factor "fido2", the server
// knows `credentials` for it and asks for `userVerification` ("preferred", "required",
// "discouraged").
void giveDemoSecurityKeys(qvtestidp::ServerConfig& config,
                          const std::vector<KeyCredential>& credentials,
                          const std::string& userVerification = "preferred");

// "demo"'s index in the tile list; none when no tile shows it.
std::optional<std::size_t> demoTile(const qvlogonui::Session& session);

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the test identity server with the demo users, whose adaptive verdict asks for the
    // password and a second factor, changed by `adjust`, and writes its CA where the default
    // profile's configuration looks for it.
    void startServer(const std::function<void(qvtestidp::ServerConfig&)>& adjust = {});
    qvtestidp::TestIdentityServer& server() { return *server_; }
    // Stops the server; the port stays the configuration's, so the module finds nobody there.
    // What it received stays readable (requestsTo, the request log).
    void stopServer();

    // Sets the machine up from the profile `profileText` (qvlogonui's default one unless given)
    // pointed at the server, with the log level 6, the configuration document changed by
    // `configure` and the profile by `adjust`.
    void setUpMachine(const std::function<void(nlohmann::json&)>& configure = {},
                      const std::function<void(qvlogonui::MachineProfile&)>& adjust = {},
                      const std::string& profileText = qvlogonui::defaultProfileText());

    // A new session on the product's module in `scenario` with the usage flags `flags`, started
    // up to its enumeration (the previous one is unloaded first and must have ended clean).
    // The cards the profile put into readers are the ones the user takes out and puts back.
    // With `remoteLogon`, a Remote Desktop client handed that logon in; with `credUIIncoming`,
    // the credential dialog's caller hands it that credential to start from.
    qvlogonui::Session& startSession(
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON, DWORD flags = 0,
        const std::optional<qvlogonui::RemoteLogon>& remoteLogon = std::nullopt,
        const std::optional<qvlogonui::CredUIIncoming>& credUIIncoming = std::nullopt);
    qvlogonui::Session& session() { return *session_; }
    // The sessions started from now on hand the provider no user array.
    void playNoUserArray() { playUserArray_ = false; }
    // Unloads the session and checks that the module left nothing behind and is out of the
    // process.
    void endSession();

    // A real directory server (slapd on loopback) for corp.example.com with jdoe's entry, which
    // the machine reaches as its domain's directory from now on: started at the first call (one
    // per test), stopped with the test. After
    // setUpMachine, which sets the machine's directory endpoints from the profile.
    qvtest::TestDirectory& serveDirectory();

    // Selects demo's tile and waits until its load has laid it out (Submit or the Retry link
    // shows, or `laidOut` holds for a layout that keeps Submit hidden); false when it did not.
    bool selectDemo(const std::function<bool()>& laidOut = {});
    // The item of the selected tile's list in `fieldId` whose text holds `text`.
    std::optional<DWORD> listItem(DWORD fieldId, const std::string& text) const;
    // The selected tile's field as the host shows it, and whether it shows at all.
    qvlogonui::FieldView field(DWORD id) const;
    bool shown(DWORD id) const { return field(id).state != CPFS_HIDDEN; }
    // The tiles as qvlogonui prints them, and the module's log lines from INFO up: what a
    // failing check shows.
    std::string screen() const;

    // The module's log (login.log) as lines without the indentation of traced scopes.
    std::vector<qvtest::LogLine> moduleLog() const;
    bool logged(const std::string& level, const std::string& text) const;
    // Waits up to `timeout` of real time until the tile being submitted has shown a status text
    // holding `text` (any thread may ask while the submit runs).
    bool waitForStatusText(const std::string& text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // After a road whose session has ended: no security-key handle is open, no request waits for
    // presence, every WebAuthn assertion was given back and no thread of the module still runs.
    void expectSecurityKeysAtRest() const;

    // qvlogonui as a child playing the script `scriptPath` on the machine profile `profilePath`,
    // pointed at the test's server, with the log level 6 and the push polls 20 times as fast, on
    // the test's machine root (which the test leaves to it: no setUpMachine); fails the test for
    // every one of `secrets` its output holds, and for an exit status other than 0.
    qvtest::ProgramRun playRoadProgram(const std::string& profilePath,
                                       const std::string& scriptPath,
                                       const std::vector<std::string>& secrets);

    // The text of login.log and of each of its rolled copies, by file name.
    std::vector<std::pair<std::string, std::string>> logFiles() const;
    // The server's request log: for every request it took, the line the qvtestidp program
    // reports (request_line.h) and the request's header fields, one a line.
    std::string serverRequestLog() const;
    // Fails the test for every secret that a log file of the module or the server's request log
    // holds as text.
    void expectNoSecretInTheLogs(const std::vector<std::string>& secrets) const;

    // The requests the server took (a stopped one's included), in order.
    std::vector<qvtestidp::RequestRecord> serverRequests() const;
    // The requests the server took for `endpoint`, in order, and the JSON bodies of those.
    std::vector<qvtestidp::RequestRecord> requestsTo(qvtestidp::Endpoint endpoint) const;
    std::vector<nlohmann::json> bodiesTo(qvtestidp::Endpoint endpoint) const;

    qvtest::TempDir root_;

private:
    std::unique_ptr<qvtestidp::TestIdentityServer> server_;
    // What a stopped server had taken.
    std::vector<qvtestidp::RequestRecord> stoppedServerRequests_;
    std::string serverUrl_;
    qvlogonui::AppliedProfile applied_;
    // LogonUI's user array; none: the machine's local users.
    std::optional<std::vector<qvlogonui::LogonUser>> arrayUsers_;
    bool playUserArray_ = true;
    std::unique_ptr<qvlogonui::Session> session_;
    std::unique_ptr<qvtest::TestDirectory> directory_;
};

// The login result the server received last: {"authenticated", "authregmethod", "user_id"}.
struct LoginResult {
    std::string authenticated;
    std::string method;
    std::string userId;
    bool operator==(const LoginResult&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoginResult& result);
std::vector<LoginResult> loginResults(const std::vector<nlohmann::json>& bodies);

// What a packed Kerberos interactive or unlock logon holds, its password in the clear (a
// protected one unprotected as the LSA does); none for a block that is no such logon. A
// certificate logon keeps its PIN where these keep the password, and reads the same way.
struct PackedLogon {
    std::uint32_t messageType = 0;
    std::string domain;
    std::string user;
    std::u16string password;
};
std::optional<PackedLogon> readPackedLogon(const qvlogonui::SecretBytes& block);

// The passcode of the demo seed for the time step holding `unixSeconds`.
std::string demoPasscode(std::int64_t unixSeconds);

}  // namespace qve2e
