// qvlogonui run as a child process with the sample module's serializing tile: the password the
// script types goes through the tile's serialization to the simulated LSA, whose status and
// sub-status reach ReportResult; the accounts' password states of the profile; the change of a
// password; the cases without LSA; and what the output never holds.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/tools/logonui/program_fixture.h"

namespace {

using qvtest::ProgramRun;
using qvtest::contains;
using qvtest::section;

// Has to equal the password written out in runTile's profile JSON: the RightPassword case types
// this constant and expects status 0x00000000, so changing one without the other turns it into a
// wrong password.
constexpr const char* kPassword = "Demo-Passw0rd";

// The strings passed as `serializations` hold one entry per submit, separated by semicolons.
// "logon . demo" names a domain and a user, and its password is whatever the script typed into
// field 2; "change" also carries the new password itself; "none" makes GetSerialization hand back
// no credential.
class QvlogonuiSubmit : public qvtest::QvlogonuiTest {
protected:
    // The sample module with the serializing tile answering `serializations`, the profile's
    // account demo in `passwordState` (none: normal), and `script`.
    ProgramRun runTile(const std::string& serializations, const std::string& script,
                       const std::string& passwordState = {},
                       std::vector<std::string> extra = {})
    {
        // The object stays open here so that a password state can be appended before the closing
        // brace. With "must_change" the result is {"name": "demo", "password": "Demo-Passw0rd",
        // "password_state": "must_change"}. The state is inserted without JSON escaping, so it
        // must hold no quotes or backslashes.
        std::string account = R"({"name": "demo", "password": "Demo-Passw0rd")";
        if (!passwordState.empty()) account += R"(, "password_state": ")" + passwordState + "\"";
        account += "}";
        std::vector<std::string> arguments = {
            "--module", QV_SAMPLE_MODULE,
            "--profile", file("profile.json", R"({"local_accounts": [)" + account + "]}"),
            "--script", file("script.txt", script)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run(arguments, {{"QVTEST_MODULE_BEHAVIOUR", ""},
                               {"QVTEST_SERIALIZATION", serializations}});
    }
};

// A run that ends clean, with nothing of the typed passwords in its output.
void expectCleanWithoutPasswords(const ProgramRun& result,
                                 const std::vector<std::string>& passwords)
{
    // Both output streams go into the failure message because a nonzero status usually has its
    // reason on stderr.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(section(result.out, "Outcome").starts_with("clean\nno live CoTaskMem blocks\n"))
        << section(result.out, "Outcome");
    // This search finds a password only as plain narrow text. The same password as hex of its
    // UTF-16 bytes would not match, which is why the serialization test looks for that form
    // separately.
    for (const auto& password : passwords) {
        EXPECT_FALSE(contains(result.out, password)) << password;
        EXPECT_FALSE(contains(result.err, password)) << password;
    }
}

struct LogonCase {
    const char* name;
    const char* passwordState;
    const char* typed;
    const char* result;  // the LSA's status and sub-status as ReportResult gets them
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LogonCase. Without it a failing case would be shown as the raw bytes of the struct, which here
// are just pointers.
void PrintTo(const LogonCase& c, std::ostream* os) { *os << c.name; }

class QvlogonuiLogon : public QvlogonuiSubmit, public ::testing::WithParamInterface<LogonCase> {};

TEST_P(QvlogonuiLogon, LsaAnswerReachesReportResultAndIsPrinted)
{
    const LogonCase& c = GetParam();
    // An empty passwordState leaves the key out of the profile altogether, so those cases run with
    // the account's normal state.
    const ProgramRun result = runTile("logon . demo", std::string("select 2\ntype 2 ") + c.typed +
                                                          "\nsubmit\n", c.passwordState);
    expectCleanWithoutPasswords(result, {c.typed});

    const std::string submit = section(result.out, "Submit on tile 2");
    // The result has a fixed layout: ten characters of status, a comma and a space, then the
    // sub-status from index 12. "0xC000006D, 0xC000006A" splits into "0xC000006D" and
    // "0xC000006A"; a case written with other spacing would be cut in the wrong place.
    const std::string status(c.result, 10);
    const std::string subStatus(c.result + 12);
    EXPECT_TRUE(contains(submit, "Connect: S_OK, status texts \"Checking the sign-in\", "
                                 "\"QueryContinue answered S_OK\"\n"))
        << submit;
    // The text and icon are still empty at this point; what the user is told about the logon comes
    // later, from ReportResult.
    EXPECT_TRUE(contains(submit, "GetSerialization: S_OK, CPGSR_RETURN_CREDENTIAL_FINISHED, "
                                 "status text \"\", icon CPSI_NONE\n"))
        << submit;
    // The leading newline ties the match to the start of a line, and joining both lines in one
    // string requires the logon result to follow the status directly. Success or failure depends
    // on the status alone, not the sub-status.
    EXPECT_TRUE(contains(submit, "\nLsaLogonUser: status " + status + ", sub-status " +
                                     subStatus + "\nlogon result: " +
                                     (status == "0x00000000" ? "success" : "failure") + "\n"))
        << submit;
    EXPECT_TRUE(contains(submit, "ReportResult: S_OK, status text \"Logon result " + status +
                                     "\", icon " +
                                     (status == "0x00000000" ? "CPSI_SUCCESS" : "CPSI_ERROR") +
                                     "\n"))
        << submit;
    // The Calls section prints the arguments in the same "status, sub-status" form as the case, so
    // the unsplit string can be compared. This shows what the tile received, not just what the
    // Submit section reports.
    EXPECT_TRUE(contains(section(result.out, "Calls"),
                         "> tile 2.ReportResult(" + std::string(c.result) + ") -> S_OK"))
        << section(result.out, "Calls");
}

// The wrong password differs from the right one in its last letter only. The other three failures
// type the right password, so their answers come from the account's state. WrongPassword and
// Expired put detail in the sub-status, while MustChange and ChangeRequired leave it zero. The
// case names become part of the test names, so they must be unique and contain no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    States, QvlogonuiLogon,
    ::testing::Values(
        LogonCase{"RightPassword", "", kPassword, "0x00000000, 0x00000000"},
        LogonCase{"WrongPassword", "", "Demo-Passw0rt", "0xC000006D, 0xC000006A"},
        LogonCase{"MustChange", "must_change", kPassword, "0xC0000224, 0x00000000"},
        LogonCase{"ChangeRequired", "change_required", kPassword, "0xC000030C, 0x00000000"},
        LogonCase{"Expired", "expired", kPassword, "0xC000006E, 0xC0000071"}),
    [](const ::testing::TestParamInfo<LogonCase>& info) { return info.param.name; });

TEST_F(QvlogonuiSubmit, ChangedPasswordLogsOnInTheSameRun)
{
    // The first submit sends the old password typed in field 2 together with the new one from the
    // "change" entry; the second types the new password for the "logon" entry. The account starts
    // as must_change, which alone would answer 0xC0000224, so the later success shows that the
    // simulated LSA kept the change within the run.
    const ProgramRun result = runTile("change . demo N3w-Pass;logon . demo",
                                      "select 2\ntype 2 Demo-Passw0rd\nsubmit\n"
                                      "type 2 N3w-Pass\nsubmit\n",
                                      "must_change");
    expectCleanWithoutPasswords(result, {kPassword, "N3w-Pass"});
    const std::string calls = section(result.out, "Calls");
    const auto change = result.out.find("LsaCallAuthenticationPackage: status 0x00000000, "
                                        "sub-status 0x00000000\n");
    const auto logon = result.out.find("LsaLogonUser: status 0x00000000, sub-status 0x00000000\n");
    // Both positions must be checked before they are compared: a missing logon line gives npos,
    // the largest value, and the order check alone would then pass.
    EXPECT_NE(change, std::string::npos) << result.out;
    EXPECT_NE(logon, std::string::npos) << result.out;
    EXPECT_LT(change, logon);
    const auto first = calls.find("> tile 2.ReportResult(0x00000000, 0x00000000) -> S_OK");
    // Stops the test here because npos + 1 wraps to 0 and the next search would start from the
    // beginning. Starting at first + 1 makes that search find a second report, one for each
    // submit.
    ASSERT_NE(first, std::string::npos) << calls;
    EXPECT_NE(calls.find("> tile 2.ReportResult(0x00000000, 0x00000000) -> S_OK", first + 1),
              std::string::npos)
        << calls;
}

struct QuietCase {
    const char* name;
    const char* serializations;
    const char* script;
    std::vector<const char*> shown;  // parts of the Submit section
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class QvlogonuiWithoutLsa : public QvlogonuiSubmit,
                            public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QvlogonuiWithoutLsa, NothingGoesToTheLsaAndNoResultIsReported)
{
    const QuietCase& c = GetParam();
    const ProgramRun result = runTile(c.serializations, c.script);
    expectCleanWithoutPasswords(result, {kPassword});
    const std::string submit = section(result.out, "Submit on tile 2");
    for (const char* part : c.shown) EXPECT_TRUE(contains(submit, part)) << part << "\n" << submit;
    // These look through the whole output rather than the Submit section, so a call logged
    // anywhere in the run fails the test.
    EXPECT_FALSE(contains(result.out, "LsaLogonUser"));
    EXPECT_FALSE(contains(result.out, "LsaCallAuthenticationPackage"));
    EXPECT_FALSE(contains(result.out, "ReportResult"));
}

// CredentialDialog does get a finished credential, yet in the credui scenario it is only printed.
// Its size of 100 is the 64-byte head plus UTF-16 text: 2 bytes for ".", 8 for "demo" and 26 for
// the 13-character password. In the other two cases GetSerialization returns no credential, so
// there is nothing to submit.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvlogonuiWithoutLsa,
    ::testing::Values(
        QuietCase{"CredentialDialog", "logon . demo",
                  "scenario credui\nselect 2\ntype 2 Demo-Passw0rd\nsubmit\n",
                  {"GetSerialization: S_OK, CPGSR_RETURN_CREDENTIAL_FINISHED",
                   "\nserialization GetSerialization package=9 "
                   "clsid={5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15} size=100\n"}},
        QuietCase{"NoCredentialNotFinished", "none", "select 2\nsubmit\n",
                  {"GetSerialization: S_OK, CPGSR_NO_CREDENTIAL_NOT_FINISHED"}},
        QuietCase{"Cancelled", "logon . demo", "select 2\ntype 2 Demo-Passw0rd\nsubmit cancel\n",
                  {"Connect: S_OK, status texts \"Checking the sign-in\", \"QueryContinue "
                   "answered S_FALSE\"\n",
                   "GetSerialization: S_OK, CPGSR_NO_CREDENTIAL_FINISHED, status text "
                   "\"Sign-in cancelled\", icon CPSI_WARNING\n"}}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

TEST_F(QvlogonuiSubmit, CancelIsWhatQueryContinueAnswersTheTile)
{
    // No password is typed, since the answer to QueryContinue depends only on "submit cancel". In
    // the Calls section "<" marks a call the tile makes back into the program and ">" one the
    // program makes on the tile.
    const ProgramRun result = runTile("logon . demo", "select 2\nsubmit cancel\n");
    EXPECT_TRUE(contains(section(result.out, "Calls"),
                         "< tile 2 connect status.QueryContinue() -> S_FALSE\n"))
        << result.out;
}

TEST_F(QvlogonuiSubmit, TypedTextReachesTheTileAndAPasswordIsNeverPrinted)
{
    // Without a select first, the default tile (1) is selected and takes the text.
    const ProgramRun result = runTile("none", "type 2 secret\nselect 2\ntype 2 secret\n"
                                              "type 1 \"a title\"\nsubmit\n");
    expectCleanWithoutPasswords(result, {"secret"});
    const std::string calls = section(result.out, "Calls");
    // Field 2 is masked on both tiles while the title in field 1 appears as typed, so the masking
    // follows the field and does not hide every string.
    EXPECT_TRUE(contains(calls, "> tile 1.SetStringValue(field 2, \"******\") -> S_OK\n"));
    EXPECT_TRUE(contains(calls, "> tile 2.SetStringValue(field 2, \"******\") -> S_OK\n"));
    EXPECT_TRUE(contains(calls, "> tile 2.SetStringValue(field 1, \"a title\") -> S_OK\n"));
    // If SetSelected were absent, find would return npos and this comparison would fail, so it
    // checks both that the call happened and that it came before the text.
    EXPECT_LT(calls.find("> tile 1.SetSelected()"), calls.find("> tile 1.SetStringValue("));
}

TEST_F(QvlogonuiSubmit, SerializationBytesArePrintedOnlyWithTheOption)
{
    const std::string script = "select 2\ntype 2 Pa55w0rd\nsubmit\n";
    // The size is the 64-byte head plus 8 bytes for "CORP", 10 for "alice" and 16 for "Pa55w0rd",
    // two per character, which makes 98. Changing any of the three strings changes both this
    // number and the expected bytes.
    const std::string line =
        "\nserialization GetSerialization package=9 clsid={5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15} "
        "size=98";
    // "CORP", "alice", "Pa55w0rd" after the 64-byte head.
    const std::string bytes =
        "020000000000000008000a000000000040000000000000000a000c000000000048000000000000001000"
        "1200000000005200000000000000000000000000000043004f005200500061006c006900630065005000"
        "6100350035007700300072006400";

    // The profile holds only the account demo, so this test looks at the serialization line and
    // leaves the outcome of the logon unchecked.
    const ProgramRun plain = runTile("logon CORP alice", script);
    EXPECT_TRUE(contains(plain.out, line + "\n")) << plain.out;
    EXPECT_FALSE(contains(plain.out, "hex="));
    // This is the tail of the expected bytes, the password as UTF-16 in hex, so the password would
    // be noticed even if printed without the "hex=" label.
    EXPECT_FALSE(contains(plain.out, "50006100350035007700300072006400"));

    const ProgramRun dumped = runTile("logon CORP alice", script, {}, {"--dump-serialization"});
    EXPECT_TRUE(contains(dumped.out, line + " hex=" + bytes + "\n")) << dumped.out;
}

TEST_F(QvlogonuiSubmit, HelpSaysTheOptionShowsCredentialBytesAndItIsGivenOnce)
{
    const ProgramRun help = qvtest::runProgram(QVLOGONUI_PROGRAM, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "--dump-serialization\n"
                                   "                      adds the bytes of each serialization "
                                   "the module hands back\n"
                                   "                      to its \"serialization\" line (hex=...): "
                                   "these are credential\n"
                                   "                      bytes, a password a client sent in "
                                   "clear included\n"))
        << help.out;

    // Repeating the option is a usage error with exit status 2, although it takes no value and the
    // two occurrences could not contradict each other.
    const ProgramRun twice = run({"--module", QV_SAMPLE_MODULE, "--dump-serialization",
                                  "--dump-serialization"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(contains(twice.err, "option --dump-serialization is given twice")) << twice.err;
}

TEST_F(QvlogonuiSubmit, UnknownPasswordStateIsRefused)
{
    // "later" is not a known state. The message gives the path to the value, with index 0 for the
    // profile's only account, and the empty standard output shows that the run printed nothing
    // before the profile was refused.
    const ProgramRun result = runTile("none", "submit\n", "later");
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "local_accounts[0].password_state")) << result.err;
    EXPECT_TRUE(result.out.empty());
}

}  // namespace
