// qvlogonui run as a child process with the sample module: the outcome line, the script's list,
// check-box, link and wait steps, the host's own submit on auto-logon, GetSerialization after a
// failing Connect, the user array and its switches, and a script read from the standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/packed_lsa_buffers.h"
#include "tests/tools/logonui/program_fixture.h"

namespace {

using qvtest::ProgramRun;
using qvtest::contains;
using qvtest::section;

constexpr const char* kAccount = R"({"local_accounts": [{"name": "demo", "password": "Demo-Passw0rd"}])";

class QvlogonuiSteps : public qvtest::QvlogonuiTest {
protected:
    // The sample module with the serializing tile packing a logon of .\demo, `behaviour`, the
    // profile `profile` (the account demo when empty) and `script`, from a file or, with
    // `fromInput`, from the standard input ("--script -").
    ProgramRun runSample(const std::string& script, const std::string& behaviour = {},
                         std::string profile = {}, bool fromInput = false)
    {
        if (profile.empty()) profile = std::string(kAccount) + "}";
        std::vector<std::string> arguments = {"--module", QV_SAMPLE_MODULE, "--profile",
                                              file("profile.json", profile), "--script"};
        arguments.push_back(fromInput ? "-" : file("script.txt", script));
        return run(arguments,
                   {{"QVTEST_MODULE_BEHAVIOUR", behaviour}, {"QVTEST_SERIALIZATION", "logon . demo"}},
                   fromInput ? std::optional<std::string>(script) : std::nullopt);
    }
};

// The output's last line.
std::string lastLine(const std::string& output)
{
    const auto end = output.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = output.rfind('\n', end);
    return output.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// Whether `output` holds `lines` in their order.
template <std::size_t N>
void expectInOrder(const std::string& output, const char* const (&lines)[N])
{
    std::size_t at = 0;
    for (const char* line : lines) {
        const std::size_t found = output.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << output;
        at = found + 1;
    }
}

struct SignInCase {
    const char* name;
    const char* script;
    bool fromInput;
    const char* last;
};

void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class QvlogonuiSignIn : public QvlogonuiSteps, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(QvlogonuiSignIn, LastLineSaysWhetherTheLsaSignedTheUserIn)
{
    const SignInCase& c = GetParam();
    const ProgramRun result = runSample(c.script, {}, {}, c.fromInput);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(lastLine(result.out), c.last) << result.out;
    EXPECT_TRUE(contains(result.out, "== Submit on tile 2\n")) << result.out;
    for (const char* password : {"Demo-Passw0rd", "Demo-Passw0rt"}) {
        EXPECT_FALSE(contains(result.out, password));
        EXPECT_FALSE(contains(result.err, password));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QvlogonuiSignIn,
    ::testing::Values(
        SignInCase{"RightPassword", "select 2\ntype 2 Demo-Passw0rd\nsubmit\n", false,
                   "== Signed in: .\\demo"},
        SignInCase{"WrongPassword", "select 2\ntype 2 Demo-Passw0rt\nsubmit\n", false,
                   "== Not signed in: Logon result 0xC000006D"},
        SignInCase{"Cancelled", "select 2\ntype 2 Demo-Passw0rd\nsubmit cancel\n", false,
                   "== Not signed in: Sign-in cancelled"},
        // A wrong try first: the later sign-in counts.
        SignInCase{"SecondTry",
                   "select 2\ntype 2 Demo-Passw0rt\nsubmit\ntype 2 Demo-Passw0rd\nsubmit\n", false,
                   "== Signed in: .\\demo"},
        SignInCase{"ScriptFromStandardInput", "select 2\ntype 2 Demo-Passw0rd\nsubmit\n", true,
                   "== Signed in: .\\demo"}),
    [](const ::testing::TestParamInfo<SignInCase>& info) { return info.param.name; });

TEST_F(QvlogonuiSteps, BadScriptOnTheStandardInputIsRefused)
{
    const ProgramRun result = runSample("select 2\nsubmit now\n", {}, {}, true);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "script line 2: submit takes nothing or cancel")) << result.err;
}

// Commands arriving through a pipe play as their lines come: a step's tiles are printed before
// the next line is written.
class QvlogonuiPiped : public QvlogonuiSteps {
protected:
    void SetUp() override
    {
        program_ = std::make_unique<qvtest::RunningProgram>(
            QVLOGONUI_PROGRAM,
            std::vector<std::string>{"--machine-root", root_.path(), "--module", QV_SAMPLE_MODULE,
                                     "--profile", file("profile.json", std::string(kAccount) + "}"),
                                     "--script", "-"},
            std::map<std::string, std::optional<std::string>>{
                {"QVTEST_SERIALIZATION", "logon . demo"}});
    }
    // Writes `line`, then reads the output up to the line `shown`; false when it did not come.
    bool play(const std::string& line, const std::string& shown)
    {
        program_->writeLine(line);
        while (const auto read = program_->readLine(std::chrono::seconds(30))) {
            output_ += *read + "\n";
            if (*read == shown) return true;
        }
        return false;
    }
    // The end of the run within 60 s, its output after the lines read before.
    ProgramRun end()
    {
        auto run = program_->waitFor(std::chrono::seconds(60));
        if (!run) return {};
        run->out = output_ + run->out;
        return *run;
    }

    std::unique_ptr<qvtest::RunningProgram> program_;
    std::string output_;
};

TEST_F(QvlogonuiPiped, EachStepPlaysAsItsLineComesAndTheEndOfTheInputEndsTheSession)
{
    ASSERT_TRUE(play("select 2", "== Tiles after selecting tile 2")) << output_;
    program_->writeLine("type 2 Demo-Passw0rd");
    program_->writeLine("submit");
    program_->closeInput();
    const ProgramRun result = end();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(lastLine(result.out), "== Signed in: .\\demo") << result.out;
    EXPECT_FALSE(contains(result.out, "Demo-Passw0rd"));
}

// A line refused after the session started ends the commands there, without waiting for the end
// of the input: the session ends as at the end of the input, and the status says the script was
// bad.
TEST_F(QvlogonuiPiped, RefusedLineEndsTheSession)
{
    ASSERT_TRUE(play("select 2", "== Tiles after selecting tile 2")) << output_;
    program_->writeLine("submit now");
    const ProgramRun result = end();
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "qvlogonui: script line 2: submit takes nothing or cancel"))
        << result.err;
    EXPECT_EQ(lastLine(result.out), "== Not signed in: nothing was submitted") << result.out;
    EXPECT_TRUE(contains(result.out, "== Outcome\nclean\n")) << result.out;
}

// A terminal of its own that hangs up (its window closed) ends qvlogonui's commands as the end of
// the input does: the session ends and the status is the run's, not that of a killed program.
TEST_F(QvlogonuiSteps, TerminalHangUpEndsTheSessionAsTheEndOfTheInput)
{
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string device = ::ptsname(terminal);
    // A new session whose leader opens the terminal: it becomes its controlling terminal, whose
    // hang-up sends it SIGHUP.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, device.c_str(), O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    std::vector<std::string> texts = {QVLOGONUI_PROGRAM, "--machine-root", root_.path(), "--module",
                                      QV_SAMPLE_MODULE, "--profile",
                                      file("profile.json", std::string(kAccount) + "}"),
                                      "--script", "-"};
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, QVLOGONUI_PROGRAM, &actions, &attributes,
                                      argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);

    // The session runs once the first step has been typed.
    const std::string line = "select 0\n";
    ASSERT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shown.find("== Tiles after selecting tile 0") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd readable{terminal, POLLIN, 0};
        char buffer[4096];
        if (::poll(&readable, 1, 100) > 0) {
            const ssize_t count = ::read(terminal, buffer, sizeof buffer);
            if (count <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(count));
        }
    }
    EXPECT_NE(shown.find("== Tiles after selecting tile 0"), std::string::npos) << shown;
    ::close(terminal);  // the hang-up

    int status = 0;
    pid_t ended = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "qvlogonui did not end after the hang-up";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(QvlogonuiSteps, ListCheckBoxLinkAndWaitReachTheTileAndTheHostEnumeratesAgain)
{
    const ProgramRun result = runSample(
        "choose 6 beta\nchoose 6 gamma\ncheck 5 off\nclick 7\nwait-changed 30\nchoose 6 0\n");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string calls = section(result.out, "Calls");
    // Without a select, LogonUI's default tile (1) takes the steps.
    EXPECT_TRUE(contains(calls, "> tile 1.SetComboBoxSelectedValue(field 6, item 1) -> S_OK\n"))
        << calls;
    EXPECT_TRUE(contains(result.out, "== Field 6 of the selected tile lists no single item "
                                     "\"gamma\"\n"))
        << result.out;
    EXPECT_TRUE(contains(calls, "> tile 1.SetCheckboxValue(field 5, unchecked) -> S_OK\n"));
    EXPECT_TRUE(contains(calls, "> tile 1.CommandLinkClicked(field 7) -> S_OK\n"));
    EXPECT_TRUE(contains(result.out, "== Tiles after a new enumeration the provider asked for\n"));
    // After the new enumeration nothing was selected: the default tile is selected again for
    // the last step, which reaches a tile of the new list.
    EXPECT_TRUE(contains(calls, "> tile 1.SetComboBoxSelectedValue(field 6, item 0) -> S_OK\n"));
    EXPECT_EQ(lastLine(result.out), "== Not signed in: nothing was submitted");
}

TEST_F(QvlogonuiSteps, WaitWithoutAChangeSaysSo)
{
    const ProgramRun result = runSample("wait-changed 1\n");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out,
                         "== The provider asked for no new enumeration within 1 s\n"));
}

TEST_F(QvlogonuiSteps, AutoLogonIsSubmittedWithoutAScriptStep)
{
    const ProgramRun result = runSample("", "auto-logon");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string submit = section(result.out, "Submit on tile 2 (auto-logon)");
    EXPECT_TRUE(contains(submit, "GetSerialization: S_OK, CPGSR_RETURN_CREDENTIAL_FINISHED"))
        << result.out;
    // Nothing was typed: the LSA refuses the empty password.
    EXPECT_TRUE(contains(submit, "LsaLogonUser: status 0xC000006D")) << submit;
    EXPECT_EQ(lastLine(result.out), "== Not signed in: Logon result 0xC000006D");
}

TEST_F(QvlogonuiSteps, FailingConnectIsFollowedByGetSerialization)
{
    const ProgramRun result = runSample("select 2\nsubmit\n", "refuse-connect");
    const std::string submit = section(result.out, "Submit on tile 2");
    EXPECT_TRUE(contains(submit, "Connect: E_FAIL")) << submit;
    EXPECT_TRUE(contains(submit, "GetSerialization: S_OK")) << submit;
}

TEST_F(QvlogonuiSteps, CancelAfterTheNthQueryContinueIsShown)
{
    const ProgramRun result = runSample("select 2\nsubmit cancel 1\n");
    const std::string submit = section(result.out, "Submit on tile 2");
    EXPECT_TRUE(contains(submit, "the user cancels after 1 QueryContinue call(s)\n")) << submit;
    EXPECT_TRUE(contains(submit, "\"QueryContinue answered S_OK\"")) << submit;
}

// A machine with a USB key and an NFC key on its reader.
constexpr const char* kKeys = R"(, "security_keys": [{"name": "Demo key"},
    {"name": "Tap key", "transport": "nfc", "reader": "NFC Reader"}],
    "smart_cards": {"readers": [{"name": "NFC Reader", "device_type": 256}]})";

TEST_F(QvlogonuiSteps, KeyAndCardStepsPlayInTheirPlaceAndSayWhatBecameOfThem)
{
    const ProgramRun result = runSample("select 2\n"
                                        "key \"Demo key\" unplug\n"
                                        "key \"Demo key\" unplug\n"
                                        "type 2 Demo-Passw0rd\n"
                                        "key \"Demo key\" plug\n"
                                        "key \"Demo key\" presence wait\n"
                                        "key \"Demo key\" touch\n"
                                        "card remove \"NFC Reader\"\n"
                                        "card insert \"NFC Reader\"\n"
                                        "card insert \"NFC Reader\"\n"
                                        "submit\n",
                                        {}, std::string(kAccount) + kKeys + "}");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const char* inOrder[] = {
        "== Tiles after selecting tile 2\n",
        "== Key \"Demo key\" pulled out\n",
        "== Line 3 refused by the machine: the security key 'Demo key' is not plugged in\n",
        "== Key \"Demo key\" plugged in\n",
        "== Key \"Demo key\" gives presence: wait\n",
        "== Key \"Demo key\" touched: kept for the next request that asks for presence\n",
        "== Card taken out of \"NFC Reader\"\n",
        "== Card put into \"NFC Reader\"\n",
        "== Line 10 refused by the machine: ",
        "== Submit on tile 2\n",
        "== Signed in: .\\demo",
    };
    expectInOrder(result.out, inOrder);
    // The password typed between the steps reached the tile.
    EXPECT_TRUE(contains(section(result.out, "Calls"), "> tile 2.SetStringValue(field 2"));
}

// The bytes in lower-case hexadecimal, as the sample module's "bytes" serialization takes them.
std::string hexOf(const qvtest::Bytes& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// jdoe's card, left out of "Reader A" at the start with two PIN tries, a second card of jdoe's in
// "Reader B", and certificate logons handed out by the sample module's serializing tile in turn:
// the card steps play between the submits, the card comes with the profile's tries when it is
// first put in and, taken out and put back, with the tries it had left, as a real card keeps its
// counter; the logon the LSA records by UPN signs that UPN in.
TEST_F(QvlogonuiSteps, CardStepsPlayBetweenSubmitsAndACertificateLogonSignsTheUpnIn)
{
    constexpr const char* kCardPin = "Kq7Pin93";
    const qvtest::CspNames readerA{u"Corp Card", u"Reader A", u"ctr-1", u"Corp Provider"};
    const qvtest::CspNames readerB{u"Corp Card", u"Reader B", u"ctr-1", u"Corp Provider"};
    const std::string right = "bytes " + hexOf(qvtest::certificateLogon(13, u"Kq7Pin93", &readerA));
    const std::string wrong = "bytes " + hexOf(qvtest::certificateLogon(13, u"Kq7Pin94", &readerA));
    const std::string rightB = "bytes " + hexOf(qvtest::certificateLogon(13, u"Kq7Pin93", &readerB));
    const std::string card = R"({"atr": "3B 02 43 43", "pin": "Kq7Pin93",
          "certificates": [{"upn": "jdoe@corp.example.com", "container": "ctr-1"}])";
    const std::string profile = std::string(kAccount) + R"(,
      "domain": {"flat_name": "CORP", "dns_name": "corp.example.com"},
      "domain_accounts": [{"domain": "CORP", "name": "jdoe", "upn": "jdoe@corp.example.com",
                           "sid": "S-1-5-21-1004336348-1177238915-682003330-1105"}],
      "smart_cards": {"readers": [
          {"name": "Reader A", "card": )" + card + R"(, "pin_tries": 2, "inserted": false}},
          {"name": "Reader B", "card": )" + card + R"(}}]}})";
    const std::string script = "select 2\n"
                               "submit\n"
                               "card insert \"Reader A\"\n"
                               "submit\n"
                               "card remove \"Reader A\"\n"
                               "card insert \"Reader A\"\n"
                               "submit\n"
                               "submit\n";
    const ProgramRun result =
        run({"--module", QV_SAMPLE_MODULE, "--profile", file("profile.json", profile), "--script",
             file("script.txt", script)},
            {{"QVTEST_MODULE_BEHAVIOUR", ""},
             {"QVTEST_SERIALIZATION", right + ";" + wrong + ";" + wrong + ";" + rightB}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const char* inOrder[] = {
        "LsaLogonUser: status 0xC0000383, sub-status 0x00000000\n",  // no card in the reader yet
        "== Card put into \"Reader A\"\n",
        "LsaLogonUser: status 0xC0000380, sub-status 0x00000000\n",  // one try left
        "== Card taken out of \"Reader A\"\n",
        "== Card put into \"Reader A\"\n",
        "LsaLogonUser: status 0xC0000381, sub-status 0x00000000\n",  // its last try: blocked
        "LsaLogonUser: status 0x00000000, sub-status 0x00000000\n",  // the card in "Reader B"
        "== Signed in: jdoe@corp.example.com\n",
    };
    expectInOrder(result.out, inOrder);
    EXPECT_EQ(lastLine(result.out), "== Signed in: jdoe@corp.example.com");
    for (const std::string& text : {result.out, result.err}) EXPECT_FALSE(contains(text, kCardPin));
}

TEST_F(QvlogonuiSteps, KeyAndCardStepsTheProfileDoesNotAllowAreRefusedBeforeTheSession)
{
    const struct {
        const char* profileExtra;
        const char* script;
        const char* message;
    } cases[] = {
        {kKeys, "select 2\nkey \"Other key\" touch\n",
         "qvlogonui: script line 2: the machine profile gives no security key \"Other key\""},
        {"", "key \"Demo key\" touch\n", "qvlogonui: script line 1: the machine profile gives no security key"},
        {kKeys, "key \"Tap key\" plug\n", "qvlogonui: script line 1: \"Tap key\" is an NFC key"},
        {kKeys, "card insert \"Reader B\"\n",
         "qvlogonui: script line 1: the machine profile gives no card for the reader \"Reader B\""},
        {R"(, "smart_cards": {"back_end": "pcsc-lite", "readers": [{"name": "NFC Reader"}]})",
         "card remove \"NFC Reader\"\n", "qvlogonui: script line 1: card steps need the simulated smart-card service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const ProgramRun result = runSample(c.script, {}, std::string(kAccount) + c.profileExtra + "}");
        EXPECT_EQ(result.status, 2) << result.out;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_FALSE(contains(result.out, "== Tiles")) << result.out;
    }
    // From the standard input as from a file.
    const ProgramRun piped = runSample("key \"Other key\" touch\n", {}, std::string(kAccount) + kKeys + "}", true);
    EXPECT_EQ(piped.status, 2);
    EXPECT_TRUE(contains(piped.err, "script line 1: the machine profile gives no security key")) << piped.err;
}

struct ArraySwitchCase {
    const char* name;
    const char* profileExtra;  // members after the accounts
    const char* script;
    bool played;
};

void PrintTo(const ArraySwitchCase& c, std::ostream* os) { *os << c.name; }

class QvlogonuiUserArray : public QvlogonuiSteps,
                           public ::testing::WithParamInterface<ArraySwitchCase> {};

TEST_P(QvlogonuiUserArray, ProfileOrScriptPlaysNone)
{
    const ArraySwitchCase& c = GetParam();
    const ProgramRun result =
        runSample(c.script, {}, std::string(kAccount) + c.profileExtra + "}");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string calls = section(result.out, "Calls");
    EXPECT_EQ(contains(calls, "> provider.SetUserArray(user array, 1 user(s)) -> S_OK\n"),
              c.played)
        << calls;
    EXPECT_EQ(contains(calls, "< user array.GetCount()"), c.played);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QvlogonuiUserArray,
    ::testing::Values(ArraySwitchCase{"Default", "", "", true},
                      ArraySwitchCase{"ProfileOn", R"(, "user_array": true)", "", true},
                      ArraySwitchCase{"ProfileOff", R"(, "user_array": false)", "", false},
                      ArraySwitchCase{"ScriptOff", "", "no-user-array\n", false}),
    [](const ::testing::TestParamInfo<ArraySwitchCase>& info) { return info.param.name; });

}  // namespace

namespace {

// The credential dialog as qvlogonui plays it: the caller's incoming credential handed in, a
// wrong and a right password handed back, neither Connect nor ReportResult, and the outcome lines
// of the dialog after the sign-in line. No password is printed.
TEST_F(QvlogonuiSteps, TheCredentialDialogSaysWhatItsCallerAccepted)
{
    const ProgramRun result = runSample("scenario credui\n"
                                        "credui-in .\\demo In-Passw0rd\n"
                                        "select 2\n"
                                        "type 2 Demo-Passw0rt\n"
                                        "submit\n"
                                        "type 2 Demo-Passw0rd\n"
                                        "submit\n");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // 64 bytes of head, then ".", "demo" and "In-Passw0rd".
    EXPECT_TRUE(contains(result.out, "== Credential dialog's incoming credential: .\\demo\n"
                                     "package 9, {00000000-0000-0000-0000-000000000000}, 96 bytes\n"
                                     "SetSerialization: E_NOTIMPL (0x80004001)\n"))
        << result.out;
    const char* inOrder[] = {
        "the caller's check: .\\demo refused by LogonUserW (error 1326)\n",
        "the caller's check: .\\demo accepted by LogonUserW\n",
        ("== Not signed in: the credential dialog hands its credential to its caller, not to "
         "the LSA\n== Credential dialog: .\\demo accepted by the caller\n"),
    };
    expectInOrder(result.out, inOrder);
    EXPECT_FALSE(contains(result.out, "Connect")) << result.out;
    EXPECT_FALSE(contains(result.out, "ReportResult")) << result.out;
    EXPECT_EQ(lastLine(result.out), "== Credential dialog: .\\demo accepted by the caller");
    for (const char* password : {"In-Passw0rd", "Demo-Passw0rd", "Demo-Passw0rt"})
        for (const std::string& text : {result.out, result.err})
            EXPECT_FALSE(contains(text, password)) << password;

    const ProgramRun refused =
        runSample("scenario credui\nselect 2\ntype 2 Demo-Passw0rt\nsubmit\n");
    EXPECT_TRUE(refused.out.ends_with(
        "== Not signed in: the dialog's caller refused .\\demo (LogonUserW error 1326)\n"
        "== Credential dialog: no credential accepted\n"))
        << refused.out;
}

TEST_F(QvlogonuiSteps, APasswordTheLsaChangedHasItsOutcomeLine)
{
    const ProgramRun result =
        run({"--module", QV_SAMPLE_MODULE, "--profile",
             file("profile.json", std::string(kAccount) + R"(, "lsa": {"minimum_password_length": 12}})"),
             "--script",
             file("script.txt", "select 2\ntype 2 Demo-Passw0rd\nsubmit\nsubmit\n")},
            {{"QVTEST_MODULE_BEHAVIOUR", ""},
             {"QVTEST_SERIALIZATION", "change . demo New-Pw;change . demo New-Passw0rd!"}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const char* inOrder[] = {
        "LsaCallAuthenticationPackage: status 0xC000006C",  // shorter than the profile's rule
        "LsaCallAuthenticationPackage: status 0x00000000",
        // The sample tile's ReportResult text of the change.
        "== Not signed in: Logon result 0x00000000\n== Password changed: .\\demo\n",
    };
    expectInOrder(result.out, inOrder);
    EXPECT_EQ(lastLine(result.out), "== Password changed: .\\demo");
}

// The sensors as the script plays them: nothing listens in the sample module, so the finger
// finds no identification within its bound; an account the machine does not know is refused
// with the line; the selected tile's status text is waited for.
TEST_F(QvlogonuiSteps, SensorAndTextStepsSayWhatBecameOfThem)
{
    const std::string units = std::string(kAccount) + R"(, "biometric_units": [
        {"factor": "fingerprint", "unit_id": 1}, {"factor": "facial", "unit_id": 2}]})";
    const ProgramRun result = runSample("select 2\n"
                                        "wait-text 4 Select 5\n"
                                        "finger demo 1\n"
                                        "face recognize ghost\n",
                                        {}, units);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const char* inOrder[] = {
        "== Tiles when field 4 shows \"Select\"\n",
        "== Finger of \"demo\" on the reader: no identification was waiting within 1 s\n",
        "== Line 4 refused by the machine: the machine knows no account \"ghost\"\n",
    };
    expectInOrder(result.out, inOrder);

    // Without the units the profile gives, the script is refused before the session starts.
    const ProgramRun unreachable = runSample("finger demo\n");
    EXPECT_EQ(unreachable.status, 2);
    EXPECT_TRUE(contains(unreachable.err,
                         "script line 1: the machine profile gives no fingerprint unit"))
        << unreachable.err;
}

}  // namespace
