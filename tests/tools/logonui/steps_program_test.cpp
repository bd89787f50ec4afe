// qvlogonui run as a child process with the sample module: the outcome line, the script's list,
// check-box, link and wait steps, the host's own submit on auto-logon, GetSerialization after a
// failing Connect, the user array and its switches, and a script read from the standard input.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
                   "== Not signed in"},
        SignInCase{"Cancelled", "select 2\ntype 2 Demo-Passw0rd\nsubmit cancel\n", false,
                   "== Not signed in"},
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
    EXPECT_EQ(lastLine(result.out), "== Not signed in");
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
    EXPECT_EQ(lastLine(result.out), "== Not signed in");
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
