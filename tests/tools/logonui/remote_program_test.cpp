// qvlogonui with the product's module and a logon handed in by a Remote Desktop client: the
// filter's UpdateRemoteCredential re-addresses it to the product, the provider's SetSerialization
// takes it between SetUsageScenario and Advise, and the serialization line carries the bytes only
// with --dump-serialization; refused logons, smart cards switched off, and the fallback provider.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/lsa.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/logonui/program_fixture.h"

namespace {

using qvtest::ProgramRun;
using qvtest::contains;
using qvtest::section;

// MessageType 2; domain 8, 10, at 64; user name 10, 12, at 72; password 16, 18, at 82;
// LogonId 0; zero padding; "CORP", "alice", "Pa55w0rd" without terminators.
constexpr const char* kAliceBytes =
    "020000000000000008000a000000000040000000000000000a000c00000000004800000000000000100012000000"
    "00005200000000000000000000000000000043004f005200500061006c0069006300650050006100350035007700"
    "300072006400";
// The password's 16 UTF-16LE bytes, the same 32 digits that end kAliceBytes. The run without
// --dump-serialization is searched for them because a password printed as hex digits would not
// match the readable "Pa55w0rd".
constexpr const char* kPasswordHex = "50006100350035007700300072006400";

class RemoteLogonProgram : public qvtest::QvlogonuiTest {
protected:
    // Writes a script of two lines, the logon scenario and the given remote command, and puts
    // --script after the extra options. The command goes in unchanged, so names with blanks must
    // arrive already quoted. extra is a copy, so the append does not reach the caller.
    ProgramRun runRemote(const std::string& remote, std::vector<std::string> extra = {})
    {
        extra.insert(extra.end(), {"--script", file("script.txt", "scenario logon\n" + remote +
                                                                       "\n")});
        return run(extra);
    }
};

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". An empty part matches at each position and at the end, so "ab"
// would give 3.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// A refused logon has to end as cleanly as an accepted one: exit status 0 and an Outcome that
// opens with exactly these two lines. The checks are EXPECTs, so a caller still runs its own
// checks after a failure here.
void expectCleanRemoteEnd(const ProgramRun& result)
{
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(section(result.out, "Outcome").starts_with("clean\nno live CoTaskMem blocks\n"))
        << section(result.out, "Outcome");
}

TEST_F(RemoteLogonProgram, InteractiveLogonIsReaddressedAndHandedToTheProvider)
{
    const ProgramRun result =
        runRemote("remote interactive CORP alice Pa55w0rd", {"--dump-serialization"});
    expectCleanRemoteEnd(result);
    const std::string line = "serialization UpdateRemoteCredential package=" +
                             std::to_string(qvsim::kNegotiatePackageId) +
                             " clsid={5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15} size=98";
    // One hit means the line with hex= takes the place of the plain line; printing both would give
    // 2.
    EXPECT_EQ(occurrences(result.out, "serialization UpdateRemoteCredential"), 1u);
    // The line breaks at both ends pin the whole line, so nothing may stand before the name or
    // after the last byte.
    EXPECT_TRUE(contains(result.out, "\n" + line + " hex=" + kAliceBytes + "\n")) << result.out;

    const std::string calls = section(result.out, "Calls");
    // The calls in the order they must appear; other calls may stand between them. The filter is
    // released before the provider is used, so what it handed out has to outlast it. Texts ending
    // in a line break also fix the end of the call's line.
    const std::string order[] = {
        "> filter.Filter(CPUS_LOGON, 0x0, 3 provider(s)) -> S_OK",
        "> filter.UpdateRemoteCredential(package 9, {2F6C1B7E-8D43-4A95-B0E1-7C9A3D5E2F61}, 98 "
        "bytes, empty out) -> S_OK: out: package 9, {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, 98 "
        "bytes\n",
        "> filter.Release() -> 0",
        "> provider.SetUsageScenario(CPUS_LOGON, 0x0) -> S_OK",
        "> provider.SetSerialization(the filter's out: package 9, "
        "{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, 98 bytes) -> S_OK\n",
        "> provider.Advise(provider events, context 0x51C0) -> S_OK",
        "> provider.GetFieldDescriptorCount()",
    };
    std::size_t at = 0;
    for (const auto& call : order) {
        const auto found = calls.find(call, at);
        // Stops the test at the first missing call, since npos is no place to start the next
        // search from. The search resumes at the hit itself, which is enough because no two
        // entries can match at the same position.
        ASSERT_NE(found, std::string::npos) << call << "\n" << calls;
        at = found;
    }
    EXPECT_TRUE(contains(section(result.out, "Remote logon: interactive"),
                         "SetSerialization with the filter's out: S_OK\n"));
}

TEST_F(RemoteLogonProgram, WithoutTheOptionNoCredentialByteIsPrinted)
{
    const ProgramRun result = runRemote("remote interactive CORP alice Pa55w0rd");
    expectCleanRemoteEnd(result);
    EXPECT_TRUE(contains(result.out, "\nserialization UpdateRemoteCredential package=9 "
                                     "clsid={5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15} size=98\n"))
        << result.out;
    // The password as text, the password as hex digits, and the label that introduces the dump.
    // Both output streams are searched, as a message on the error stream would expose it just as
    // well.
    for (const char* secret : {"Pa55w0rd", kPasswordHex, "hex="}) {
        EXPECT_FALSE(contains(result.out, secret)) << secret;
        EXPECT_FALSE(contains(result.err, secret)) << secret;
    }
}

TEST_F(RemoteLogonProgram, CertificateLogonWithSmartCardsOffIsRefusedBySetSerialization)
{
    const ProgramRun result = runRemote("remote certificate-pin 1234");
    expectCleanRemoteEnd(result);
    // The filter has passed this logon on, so the refusal comes from the provider. It is not an
    // error of the run, which expectCleanRemoteEnd has already found clean.
    EXPECT_TRUE(contains(section(result.out, "Calls"),
                         "> provider.SetSerialization(the filter's out: package 9, "
                         "{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, 80 bytes) -> E_FAIL"))
        << result.out;
    EXPECT_TRUE(contains(moduleLog(), {"ERROR", "Smart card resource not running please check "
                                                "previous logs and try again..."}));
    EXPECT_FALSE(contains(result.out, "1234\""));
}

// The default profile with smart cards on and one reader.
std::string smartCardProfile()
{
    std::string profile = qvtest::readFile(QV_DEFAULT_PROFILE);
    // Goes in right after the outermost brace. The inserted text ends with a comma, so the default
    // profile must have at least one member of its own there to remain valid JSON.
    profile.insert(profile.find('{') + 1,
                   R"("smart_cards": {"readers": [{"name": "QV Reader 0"}]},)");
    // Must match the default profile to the letter, with one blank after the colon, because the
    // place of the switch is found by text search and not by parsing.
    const std::string configuration = "\"configuration\": {";
    profile.insert(profile.find(configuration) + configuration.size(),
                   R"("smartcard_authentication_enabled": true, )");
    return profile;
}

TEST_F(RemoteLogonProgram, CertificateLogonsOfTheHostAreReadByTheProvider)
{
    // The first form names reader, card, container and CSP, the second carries the PIN alone,
    // which is why it is 104 bytes shorter (184 against 80). The log line shows which of the two
    // the provider recognized.
    const struct {
        const char* remote;
        std::size_t size;
        const char* line;  // the provider's INFO line
    } cases[] = {
        {R"(remote certificate "QV Reader 0" card-1 ctr-1 "QV CSP" 1234)", 184,
         "RDP smart card logon with NLA: reader 'QV Reader 0'"},
        {"remote certificate-pin 1234", 80,
         "RDP smart card logon without NLA: PIN received, 1 reader(s) connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        const ProgramRun result =
            runRemote(c.remote, {"--profile", file("profile.json", smartCardProfile())});
        expectCleanRemoteEnd(result);
        EXPECT_TRUE(contains(section(result.out, "Calls"),
                             "> provider.SetSerialization(the filter's out: package 9, "
                             "{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, " +
                                 std::to_string(c.size) + " bytes) -> S_OK\n"))
            << result.out;
        EXPECT_TRUE(contains(moduleLog(), {"INFO", c.line}));
    }
}

TEST_F(RemoteLogonProgram, BufferTooShortForASubmitTypeIsRefusedByTheFilter)
{
    // Three bytes, one fewer than the four that hold the message type at the start of kAliceBytes,
    // so the filter cannot even read which kind of logon it was given.
    const ProgramRun result = runRemote("remote bytes 020000");
    expectCleanRemoteEnd(result);
    const std::string calls = section(result.out, "Calls");
    EXPECT_TRUE(contains(calls, "> filter.UpdateRemoteCredential(package 9, "
                                "{2F6C1B7E-8D43-4A95-B0E1-7C9A3D5E2F61}, 3 bytes, empty out) -> "
                                "E_INVALIDARG (0x80070057)\n"))
        << calls;
    // After the filter's refusal there is nothing to hand over: the provider is not offered the
    // logon, and no serialization line is printed.
    EXPECT_FALSE(contains(calls, "SetSerialization"));
    EXPECT_FALSE(contains(result.out, "serialization UpdateRemoteCredential"));
}

TEST_F(RemoteLogonProgram, FallbackProviderDoesNotTakeRemoteLogonsAndTheRunGoesOn)
{
    // The product registered, without a configuration database.
    const std::string profile = R"({"registry": [{"key": "SOFTWARE\\Microsoft\\Windows\\)"
                                R"(CurrentVersion\\Authentication\\Credential Providers\\)"
                                R"({5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}", "name": "",)"
                                R"( "type": "REG_SZ", "value": "QuorvaneLogin"}]})";
    const ProgramRun result = runRemote("remote interactive CORP alice Pa55w0rd",
                                        {"--profile", file("profile.json", profile)});
    expectCleanRemoteEnd(result);
    const std::string calls = section(result.out, "Calls");
    EXPECT_TRUE(contains(calls, "> filter.UpdateRemoteCredential(package 9, "
                                "{2F6C1B7E-8D43-4A95-B0E1-7C9A3D5E2F61}, 98 bytes, empty out) -> "
                                "E_NOTIMPL (0x80004001)\n"))
        << calls;
    EXPECT_FALSE(contains(calls, "SetSerialization"));
    // The session still reaches the enumeration of tiles, so a filter answering E_NOTIMPL costs
    // the user only the remote logon.
    EXPECT_TRUE(section(result.out, "Tiles as enumerated").starts_with("Tile 0 (default)\n"));
}

}  // namespace
