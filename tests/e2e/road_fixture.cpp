/*
 * Sets up, drives and inspects end-to-end sign-ins that run the product's module against a
 * simulated machine and a local identity server. A test first starts the server, which fixes the
 * URL and writes the CA file, then sets up the machine, which copies both into the profile, and
 * then starts a session, which takes its reader cards and user array from that setup. After that
 * the helpers read three sources: the session's tiles and call log, the module's log files under
 * the machine root, and the requests the server recorded. Requests of a stopped server are kept
 * and come before those of a running one. The simulated machine is shared by the whole process, so
 * it is reset before and after each test, and a session must be unloaded before the next one
 * starts.
 */
#include "tests/e2e/road_fixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <random>

#include "oath/oath.h"
#include "platform/sim/credential_protection_state.h"
#include "platform/module_thread.h"
#include "platform/sim/machine.h"
#include "platform/sim/packed_strings.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/sim/webauthn.h"
#include "runtime/base64.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"
#include "tests/support/fido_signing.h"
#include "tests/support/secret_scan.h"
#include "tests/support/steady_clock_driver.h"
#include "tools/logonui/render.h"
#include "tools/logonui/user_array.h"
#include "tools/testcerts/certificate_maker.h"
#include "tools/testidp/config_file.h"
#include "tools/testidp/request_line.h"

namespace qve2e {
namespace {

// One bare file name serves both sides: startServer writes the CA under it in the machine root,
// and setUpMachine puts the same name into the profile.
constexpr const char* kCaFile = "idp-ca.pem";
constexpr const char* kAskForBothFactors =
    R"({"status":"Continue","message":"","suggested_action":"2ndfactor_password",)"
    R"("realm_workflow":"usernamepassword","redirect_url":""})";

std::string quorvaneFolder(const std::string& root) { return root + "/ProgramData/Quorvane"; }

// Says where `text` holds `secret`, empty if nowhere: the line's number and the line with the
// secret masked, so that a failure shows what carried it without printing it.
std::string whereTheSecretIs(const std::string& text, const std::string& secret)
{
    const std::size_t at = qvtest::findSecret(text, secret);
    if (at == std::string::npos) return {};
    const std::size_t newlineBefore = text.rfind('\n', at);
    const std::size_t begin = newlineBefore == std::string::npos ? 0 : newlineBefore + 1;
    // On a last line without a newline, find gives npos, the largest value, and min turns it into
    // the end of the text.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(begin, end - begin);
    const std::string mask = "<secret>";
    // The search resumes behind the mask just inserted. Resuming at the same place would never end
    // for a secret that is itself part of the mask, such as "secret".
    for (auto found = line.find(secret); found != std::string::npos;
         found = line.find(secret, found + mask.size()))
        line.replace(found, secret.size(), mask);
    const auto number =
        1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return "line " + std::to_string(number) + ": " + line;
}

}  // namespace

std::int64_t realUnixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::u16string wideText(const std::string& ascii)
{
    // Widens byte by byte, which is right for ASCII alone: a character that UTF-8 writes in two
    // bytes would become two wrong UTF-16 units.
    return std::u16string(ascii.begin(), ascii.end());
}

std::string KeyCredential::idBase64() const
{
    std::string text;
    nc::crypto::base64Encode(id, &text);
    return text;
}

KeyCredential newKeyCredential()
{
    KeyCredential credential;
    std::random_device random;
    credential.id.resize(32);
    // The generator yields wider numbers; the cast keeps the low 8 bits of each.
    for (auto& byte : credential.id) byte = static_cast<std::uint8_t>(random());
    // Both PEM texts must come from this one key object, or the server could not verify what the
    // software key signs.
    const qvtest::FidoSigningKey key;
    credential.privateKeyPem = key.privateKeyPem();
    credential.publicKeyPem = key.publicKeyPem();
    return credential;
}

namespace {

// Builds the security key's half of each credential, with the private key. The server's half, with
// the public key, is made by giveDemoSecurityKeys, so a road that should succeed passes the same
// credentials to both.
std::vector<qvsim::SecurityKeyCredential> keyCredentials(
    const std::vector<KeyCredential>& credentials)
{
    std::vector<qvsim::SecurityKeyCredential> onKey;
    for (const auto& credential : credentials) {
        qvsim::SecurityKeyCredential made{kRelyingParty, credential.id, credential.privateKeyPem};
        made.userName = "demo";
        made.userId = {'d', 'e', 'm', 'o'};
        made.signCount = credential.signCount;
        onKey.push_back(std::move(made));
    }
    return onKey;
}

}  // namespace

// Returns the key instead of adding it to a profile, so that a caller can still change its
// presence, PIN or plugged state before pushing it.
qvlogonui::ProfileSecurityKey usbKey(const std::string& name,
                                     const std::vector<KeyCredential>& credentials)
{
    qvlogonui::ProfileSecurityKey key;
    key.key.name = name;
    key.credentials = keyCredentials(credentials);
    return key;
}

// An NFC key takes two linked entries: the security key names its reader, and the card in that
// reader names the security key. The name and the reader must agree in both.
void addNfcKey(qvlogonui::MachineProfile& profile, const std::string& name,
               const std::string& reader, const std::vector<KeyCredential>& credentials)
{
    qvlogonui::ProfileSecurityKey key;
    key.key.name = name;
    key.key.transport = qvsim::SecurityKeyTransport::Card;
    key.reader = reader;
    key.credentials = keyCredentials(credentials);
    profile.securityKeys.push_back(std::move(key));

    qvlogonui::ProfileSmartCard card;
    // A contactless card's ATR: the reader makes it up from the card's answer to its poll.
    card.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
    card.securityKey = name;
    // The list is created only when the profile has none, so readers it already holds stay.
    if (!profile.smartCards) profile.smartCards.emplace();
    profile.smartCards->readers.push_back({reader, 0x100, card});
}

void giveDemoSecurityKeys(qvtestidp::ServerConfig& config,
                          const std::vector<KeyCredential>& credentials,
                          const std::string& userVerification)
{
    // at() throws when the configuration has no user "demo", so a wrong users file stops the road
    // here.
    auto& demo = config.users.at("demo");
    demo.factors.push_back(R"({"id":"fido1","value":"Demo key","type":"fido2"})");
    // The credentials replace those the server knew for demo, whereas the factor above is added to
    // the ones already there.
    demo.fido.clear();
    // The server's counter starts at 0 whatever the key's own signCount is. A key that starts at
    // 41 therefore signs in with 42, and 42 is what the server then holds.
    for (const auto& credential : credentials)
        demo.fido.push_back({credential.idBase64(), credential.publicKeyPem, 0});
    demo.fidoUserVerification = userVerification;
}

std::optional<std::size_t> demoTile(const qvlogonui::Session& session)
{
    return session.defaultSelection();
}

void RoadTest::SetUp()
{
    // The test's own copy of the logging, which setting the machine up writes through, keeps to
    // warnings; the module logs into its own file.
    nc::logging::exchangeLevel(nc::logging::WARN);
    // Clears what an earlier test in the same process left before this test's own temporary folder
    // becomes the machine root.
    qvsim::reset();
    qvsim::setMachineRoot(root_.path());
}

void RoadTest::TearDown()
{
    // The session goes first, while the server, the directory and the simulated machine its module
    // may still use exist. A test that already ended its session left the pointer null, which
    // endSession itself does not check.
    if (session_) endSession();
    server_.reset();
    directory_.reset();
    qvsim::reset();
}

qvtest::TestDirectory& RoadTest::serveDirectory()
{
    // Creation and serve() happen together and only once; a later call just returns the running
    // directory.
    if (!directory_) {
        directory_ = std::make_unique<qvtest::TestDirectory>();
        directory_->serve();
    }
    return *directory_;
}

void RoadTest::startServer(const std::function<void(qvtestidp::ServerConfig&)>& adjust)
{
    qvtestidp::ServerConfig config = qvtestidp::loadServerConfig(QV_DEMO_USERS);
    // The server's own adaptive verdict suggests the password alone; the roads ask for both.
    config.users.at("demo").adaptiveAnswer = kAskForBothFactors;
    // Runs after the defaults are in place, so a road can override them, the adaptive answer
    // included. The configuration is moved into the server below, so this is the last chance to
    // change it.
    if (adjust) adjust(config);
    const auto certificates = qvtestcerts::makeLoopbackCertificates("Quorvane Road Test CA");
    server_ = std::make_unique<qvtestidp::TestIdentityServer>(
        std::move(config),
        qvtestserver::TlsIdentity{certificates.serverPem, certificates.serverKeyPem, {}});
    // The port is known only once the server exists. The URL is kept as a copy, so it outlives
    // stopServer.
    serverUrl_ = server_->baseUrl();
    qvtest::writeFile(root_.file(kCaFile), certificates.caPem);
}

void RoadTest::stopServer()
{
    if (!server_) return;
    // Requests still being answered are over once the server is gone.
    server_->waitForAnswers(server_->requests().size(), std::chrono::seconds(30));
    // Taken after the wait, so that late requests are included, and before the reset destroys the
    // server that recorded them.
    auto taken = server_->requests();
    server_.reset();
    // Appends, so that a road that starts and stops the server several times keeps the requests in
    // the order of the servers.
    stoppedServerRequests_.insert(stoppedServerRequests_.end(),
                                  std::make_move_iterator(taken.begin()),
                                  std::make_move_iterator(taken.end()));
}

void RoadTest::setUpMachine(const std::function<void(nlohmann::json&)>& configure,
                            const std::function<void(qvlogonui::MachineProfile&)>& adjust,
                            const std::string& profileText)
{
    // The fixed settings are written first, then `configure` edits the configuration document, and
    // `adjust` comes last. `adjust` therefore sees the finished configuration text and can
    // override any of the settings. serverUrl_ is read here, so startServer has to come before.
    qvlogonui::MachineProfile profile = qvlogonui::parseProfile(profileText);
    profile.identityServerUrl = serverUrl_;
    profile.identityServerCa = kCaFile;
    profile.logLevel = 6;
    // value() throws when the profile text carries no configuration, so such a profile cannot be
    // used here.
    nlohmann::json document = nlohmann::json::parse(profile.configuration.value());
    if (configure) configure(document);
    profile.configuration = document.dump();
    if (adjust) adjust(profile);
    // Kept as a member because startSession later needs the cards that applying the profile put
    // into the readers.
    applied_ = qvlogonui::applyProfile(profile);
    // LogonUI's array holds the domain's users that signed in at the machine too.
    arrayUsers_.reset();
    if (!profile.domainAccounts.empty()) {
        std::vector<qvlogonui::LogonUser> domainUsers;
        for (const auto& account : profile.domainAccounts)
            domainUsers.push_back({account.domain + "\\" + account.name, account.sid});
        arrayUsers_ = qvlogonui::machineUsers(domainUsers);
    }
}

qvlogonui::Session& RoadTest::startSession(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                           DWORD flags,
                                           const std::optional<qvlogonui::RemoteLogon>& remoteLogon,
                                           const std::optional<qvlogonui::CredUIIncoming>& credUIIncoming)
{
    if (session_) endSession();
    qvlogonui::SessionOptions options{QV_PRODUCT_MODULE};
    options.scenario = scenario;
    options.scenarioFlags = flags;
    // Needed by roads that decode the logon afterwards with readPackedLogon.
    options.keepSerializationBytes = true;
    options.readerCards = applied_.readerCards;
    options.remoteLogon = remoteLogon;
    options.credUIIncoming = credUIIncoming;
    options.arrayUsers = arrayUsers_;
    options.playUserArray = playUserArray_;
    session_ = std::make_unique<qvlogonui::Session>(options);
    // start() returns the step it stopped at, or nothing on success. The dereference in the
    // message is evaluated only when the check fails, which is when there is a value. A failure
    // does not return early, so the caller still gets the session.
    const auto stopped = session_->start();
    EXPECT_FALSE(stopped.has_value()) << "the session stopped at step " << static_cast<int>(*stopped);
    session_->processEvents();
    return *session_;
}

// Needs a live session: startSession and TearDown test the pointer before calling. The checks are
// non-fatal, so the session is destroyed even when one of them fails.
void RoadTest::endSession()
{
    // Unloading comes before the report is read, so that problems met during the unload count too.
    session_->unload();
    const auto problems = session_->report().problems();
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    session_.reset();
    // The roads of a program share its process: the next session must load the module afresh,
    // with none of this one's state, as a new LogonUI would.
    if (void* still = dlopen(QV_PRODUCT_MODULE, RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(still);
        ADD_FAILURE() << "the module is still loaded after its session ended";
    }
}

bool RoadTest::selectDemo(const std::function<bool()>& laidOut)
{
    const auto tile = demoTile(*session_);
    if (!tile || !session_->select(*tile)) return false;
    // The loading screen shows the password field and the status; a layout shows Submit, an
    // error screen Retry.
    const auto shown = [&](DWORD id) { return field(id).state != CPFS_HIDDEN; };
    // Polls, because the layout arrives some time after the selection; the result is false if none
    // of the conditions holds before the wait runs out.
    return qvtest::eventually([&] {
        return shown(kSubmitField) || shown(kRetryField) || (laidOut && laidOut());
    });
}

// Searches by the descriptor's id, not by position in the list. Without a selected tile, or
// without such a field, the result is a default-constructed view.
qvlogonui::FieldView RoadTest::field(DWORD id) const
{
    const auto selected = session_->selectedTile();
    if (!selected) return {};
    const auto tiles = session_->tiles();
    for (const auto& view : tiles.at(*selected).fields)
        if (view.descriptor.id == id) return view;
    return {};
}

std::string RoadTest::screen() const
{
    std::string text = qvlogonui::renderTiles(session_->tiles(), session_->credentialCount());
    // The module logs at level 6, so finer levels are left out here to keep a failure message
    // readable.
    for (const auto& line : moduleLog())
        if (line.level == "INFO" || line.level == "WARN" || line.level == "ERROR")
            text += line.level + " " + line.text + "\n";
    return text;
}

// Returns the position of the first item that contains the text, in the form choose() takes. With
// the items "Use registered FIDO2 device" and "Approve login notification", "Approve" gives 1.
std::optional<DWORD> RoadTest::listItem(DWORD fieldId, const std::string& text) const
{
    const auto items = field(fieldId).items;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].find(text) != std::string::npos) return static_cast<DWORD>(i);
    return std::nullopt;
}

// Reads the file afresh at each call, so two calls can differ while the module runs. Rolled copies
// are not included; logFiles covers those.
std::vector<qvtest::LogLine> RoadTest::moduleLog() const
{
    return qvtest::unindented(
        qvtest::logLines(qvtest::readFile(quorvaneFolder(root_.path()) + "/login.log")));
}

bool RoadTest::logged(const std::string& level, const std::string& text) const
{
    const auto lines = moduleLog();
    // Compares the whole line: the level and the complete text must be equal, a part of the text
    // does not match.
    return std::find(lines.begin(), lines.end(), qvtest::LogLine{level, text}) != lines.end();
}

// Looks through the recorded SetStatusMessage calls, not at the text now on screen. A message that
// has since been replaced still counts, and so does one from an earlier submit of the same
// session.
bool RoadTest::waitForStatusText(const std::string& text, std::chrono::milliseconds timeout) const
{
    return qvtest::eventually(
        [&] {
            for (const auto& call : session_->log().records())
                if (call.method == "SetStatusMessage" &&
                    call.arguments.find(text) != std::string::npos)
                    return true;
            return false;
        },
        timeout);
}

void RoadTest::expectSecurityKeysAtRest() const
{
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u) << "a security-key handle is still open";
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u) << "a request still waits for presence";
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u) << "a WebAuthn assertion was not given back";
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{})
        << "a smart-card context, card handle or buffer is still held";
    // The counts above are checked once, but a thread may need a moment to finish after its last
    // work, so this one is polled.
    EXPECT_TRUE(qvtest::eventually([] { return qvsim::moduleThreadsRunning() == 0; }))
        << qvsim::moduleThreadsRunning() << " thread(s) of the module still run";
}

qvtest::ProgramRun RoadTest::playRoadProgram(const std::string& profilePath,
                                             const std::string& scriptPath,
                                             const std::vector<std::string>& secrets)
{
    nlohmann::json profile = nlohmann::json::parse(qvtest::readFile(profilePath));
    // Uses the URL kept by startServer, which must have run before.
    profile["identity_server"]["url"] = serverUrl_;
    profile["log_level"] = 6;
    // Replaces the whole "clocks" object, so other clock settings in the profile file are dropped.
    profile["clocks"] = {{"monotonic_rate", 20}};
    // Must live until the child has ended, because the adjusted profile lies in this folder.
    qvtest::TempDir files;
    const std::string adjusted = files.write("profile.json", profile.dump());

    qvtest::ProgramRun run = qvtest::runProgram(
        QVLOGONUI_PROGRAM,
        {"--machine-root", root_.path(), "--profile", adjusted, "--script", scriptPath});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // An empty result means the secret was not found. Otherwise the failure shows the masked line
    // and the secret's length, not the secret.
    for (const std::string& secret : secrets) {
        EXPECT_EQ(whereTheSecretIs(run.out, secret), "")
            << "qvlogonui printed a secret of " << secret.size() << " characters";
        EXPECT_EQ(whereTheSecretIs(run.err, secret), "")
            << "qvlogonui printed a secret of " << secret.size() << " characters";
    }
    return run;
}

std::vector<std::pair<std::string, std::string>> RoadTest::logFiles() const
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(quorvaneFolder(root_.path()))) {
        const std::string name = entry.path().filename().string();
        // The prefix match is what brings in the rolled copies beside login.log itself.
        if (name.starts_with("login.log")) files.emplace_back(name, qvtest::readFile(entry.path()));
    }
    // Directory iteration has no defined order; sorting the pairs puts them in order of file name.
    std::sort(files.begin(), files.end());
    return files;
}

std::string RoadTest::serverRequestLog() const
{
    std::string log;
    for (const auto& record : serverRequests()) {
        log += qvtestidp::requestLine(record) + "\n";
        for (const auto& [name, value] : record.request.headers) log += name + ": " + value + "\n";
    }
    return log;
}

void RoadTest::expectNoSecretInTheLogs(const std::vector<std::string>& secrets) const
{
    auto files = logFiles();
    // Comes before the server's entry is added, since that entry would make the list non-empty
    // even if the module had logged nothing, and the search would then pass without a module log.
    // A fatal failure leaves only this function, not the test that called it.
    ASSERT_FALSE(files.empty()) << "the module wrote no log";
    files.emplace_back("the server's request log", serverRequestLog());
    for (const auto& [name, text] : files)
        for (const auto& secret : secrets)
            EXPECT_EQ(whereTheSecretIs(text, secret), "")
                << name << " holds a secret of " << secret.size() << " characters";
}

std::vector<qvtestidp::RequestRecord> RoadTest::serverRequests() const
{
    // Works on a copy, so stoppedServerRequests_ stays intact and callers may move records out of
    // the result, as requestsTo does.
    std::vector<qvtestidp::RequestRecord> taken = stoppedServerRequests_;
    if (server_) {
        auto running = server_->requests();
        taken.insert(taken.end(), std::make_move_iterator(running.begin()),
                     std::make_move_iterator(running.end()));
    }
    return taken;
}

std::vector<qvtestidp::RequestRecord> RoadTest::requestsTo(qvtestidp::Endpoint endpoint) const
{
    std::vector<qvtestidp::RequestRecord> found;
    for (auto& record : serverRequests())
        if (record.endpoint == endpoint) found.push_back(std::move(record));
    return found;
}

std::vector<nlohmann::json> RoadTest::bodiesTo(qvtestidp::Endpoint endpoint) const
{
    std::vector<nlohmann::json> bodies;
    // A body that is no valid JSON becomes a discarded value instead of an exception, so the
    // result has one entry for each request and the counts agree with requestsTo.
    for (const auto& record : requestsTo(endpoint))
        bodies.push_back(nlohmann::json::parse(record.request.body, nullptr, false));
    return bodies;
}

std::ostream& operator<<(std::ostream& os, const LoginResult& result)
{
    return os << "{" << result.authenticated << ", " << result.method << ", " << result.userId
              << "}";
}

// Gives one result for each body, in the same order. A missing key reads as an empty string, but
// value() throws for a body that is no JSON object, which includes the discarded values of
// bodiesTo.
std::vector<LoginResult> loginResults(const std::vector<nlohmann::json>& bodies)
{
    std::vector<LoginResult> results;
    for (const auto& body : bodies)
        results.push_back({body.value("authenticated", ""), body.value("authregmethod", ""),
                           body.value("user_id", "")});
    return results;
}

std::optional<PackedLogon> readPackedLogon(const qvlogonui::SecretBytes& block)
{
    // MessageType, then the domain, user and password records of 16 bytes from offset 8.
    constexpr std::size_t kDomain = 8, kUser = 24, kPassword = 40, kHead = 56;
    // The head is the 8 bytes before the first record plus three records of 16: 8 + 48 = 56. A
    // shorter block is refused before anything is read from it.
    if (block.size() < kHead) return std::nullopt;
    PackedLogon logon;
    logon.messageType = qvsim::detail::packedUlong(block.data(), 0);
    std::u16string domain, user, password;
    // Each read gets the block's size along with the record's offset, and the first one that fails
    // ends the decoding without a partial logon.
    if (!qvsim::detail::packedString(block.data(), block.size(), kDomain, domain) ||
        !qvsim::detail::packedString(block.data(), block.size(), kUser, user) ||
        !qvsim::detail::packedString(block.data(), block.size(), kPassword, password))
        return std::nullopt;
    // Narrows each UTF-16 unit to one char, which keeps ASCII names such as "demo" and "." intact
    // but not others. The password stays UTF-16.
    logon.domain = std::string(domain.begin(), domain.end());
    logon.user = std::string(user.begin(), user.end());
    qvsim::detail::unprotectCredential(password, logon.password);
    // Overwrites the local copy of the packed password; the caller still receives the clear one in
    // the result.
    std::fill(password.begin(), password.end(), u'\0');
    return logon;
}

std::string demoPasscode(std::int64_t unixSeconds)
{
    nc::SecureBuffer code;
    // The division picks the 30-second step: seconds 30 to 59 give counter 1, and 60 gives 2.
    // Times within one step yield the same passcode. A non-zero return fails the test without
    // leaving the function.
    EXPECT_EQ(nc::oath::GenerateOTP(kDemoSeed, 6, static_cast<std::uint64_t>(unixSeconds / 30),
                                    &code),
              0);
    return std::string(code.view());
}

}  // namespace qve2e
