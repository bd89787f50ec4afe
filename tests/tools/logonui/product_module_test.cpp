// qvlogonui with the product's module, its default module, run as a child process: the fallback
// provider when the configuration database is missing, the filter step and the provider's own
// answers with the default profile (in a local and a remote session), and a process that is not
// LocalSystem.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/messages.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/logonui/program_fixture.h"

namespace {

using qvtest::ProgramRun;
using qvtest::contains;
using qvtest::section;

// Adds nothing to the base fixture, which supplies run, file, moduleLog and root_; it only gives
// these tests a suite name.
class ProductModule : public qvtest::QvlogonuiTest {};

// A run that ends clean, with the module unloadable and nothing left in COM task memory.
void expectCleanEnd(const ProgramRun& result)
{
    // These checks are not fatal, so the caller's own checks still run and report after a bad end.
    // Every test here calls this, even the one in which the module hands out no class.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(section(result.out, "Calls"), "> module.DllCanUnloadNow() -> S_OK\n"));
    // Compares only the start of the section, so lines after these two do not matter.
    EXPECT_TRUE(section(result.out, "Outcome").starts_with("clean\nno live CoTaskMem blocks\n"))
        << section(result.out, "Outcome");
}

TEST_F(ProductModule, WithoutConfigurationTheFallbackTileShowsAndTheEventLogTellsWhy)
{
    // The profile names the computer and has no configuration, so the module finds no database to
    // open.
    const ProgramRun result =
        run({"--profile", file("profile.json", R"({"computer_name": "QV-WKS01"})")});
    expectCleanEnd(result);

    // The expected texts come from the message table by number, so a reworded message does not
    // break the test. The fallback tile has its own field numbers: its title is field 1, while the
    // default profile's tile has the title in field 3.
    const std::string title = "[1] small text \"Title\": \"" + nc::i18n::getMessage(94) + "\"";
    const std::string status = "[3] small text \"Status\": \"" + nc::i18n::getMessage(152) + "\"";
    const std::string enumerated = section(result.out, "Tiles as enumerated");
    EXPECT_TRUE(enumerated.starts_with("Tile 0 (default)\n")) << enumerated;
    EXPECT_TRUE(contains(enumerated, title)) << enumerated;
    // The status field is absent while the tile is merely enumerated and appears once tile 0 is
    // selected.
    EXPECT_FALSE(contains(enumerated, "Status"));
    EXPECT_TRUE(contains(section(result.out, "Tiles after selecting tile 0"), status))
        << result.out;

    const std::string qvconf = root_.path() + "/ProgramData/Quorvane/.qvconf";
    // The whole section is compared, so exactly these two entries must appear, in this order. The
    // listing escapes their text: a line break shows as \n and a backslash is doubled. The first
    // entry names the file below the machine root, the second the Windows folder.
    EXPECT_EQ(section(result.out, "Event log"),
              "  VelkoraForWindows: type 0, category 0, id 0: \"Exception caught: (1238) "
              "ConfigurationDBException: Unable to open the db file '" + qvconf + "'\"\n"
              "  VelkoraForWindows: type 0, category 0, id 0: \"Velkora for Windows encountered "
              "a fatal error. Typical reasons include the qvconfig database is inaccessible or "
              "was deleted.\\nCheck the qvconfig database location : C:\\\\ProgramData\\\\"
              "Quorvane.\\nIf missing, run the installer again to regenerate the database. If "
              "there, contact Quorvane Support to troubleshoot.\"\n\n");
}

TEST_F(ProductModule, DefaultProfileShowsTheProvidersAnswers)
{
    // Without a --profile argument the program uses its default profile.
    const ProgramRun result = run({});
    expectCleanEnd(result);
    // The filter keeps the product's provider and hides the two Windows providers.
    EXPECT_EQ(section(result.out, "Filter"),
              "  {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15} \"QuorvaneLogin\": stays\n"
              "  {60B78E88-EAD8-445C-9CFD-0B87F74EA6CD} \"PasswordProvider\": hidden\n"
              "  {8FD7E19C-3BF7-489B-A72C-846AB3678C96} \"Smartcard Credential Provider\": "
              "hidden\n\n");
    // Each expected call is searched for on its own, so these checks prove that a call was made
    // and what it answered, not the order of the calls.
    const std::string calls = section(result.out, "Calls");
    EXPECT_TRUE(contains(calls, "> factory.CreateInstance(null, IID_ICredentialProviderFilter) -> "
                                "S_OK\n"));
    // The three answers follow the order of the providers in the Filter section: TRUE keeps the
    // product's own, and the two FALSE hide the Windows ones.
    EXPECT_TRUE(contains(calls, "> filter.Filter(CPUS_LOGON, 0x0, 3 provider(s)) -> S_OK: TRUE, "
                                "FALSE, FALSE\n"));
    // A count of 0 means that the host held the last reference, so the filter is gone before the
    // module is asked whether it can unload.
    EXPECT_TRUE(contains(calls, "> filter.Release() -> 0\n"));
    EXPECT_TRUE(contains(calls, "> factory.CreateInstance(null, IID_ICredentialProvider) -> S_OK"));
    EXPECT_TRUE(contains(calls, "> provider.SetUsageScenario(CPUS_LOGON, 0x0) -> S_OK\n"));
    EXPECT_TRUE(contains(calls, "> provider.Advise(provider events, context 0x51C0) -> S_OK\n"));
    EXPECT_TRUE(contains(calls, "> provider.GetFieldDescriptorCount() -> S_OK: 43\n"));
    // With 43 fields the indices run from 0 to 42, so this is the last descriptor.
    EXPECT_TRUE(contains(calls, "> provider.GetFieldDescriptorAt(42) -> S_OK"));
    // LogonUI's user array holds the machine's one account: the logon shows demo's password
    // tile.
    EXPECT_TRUE(contains(calls, "> provider.SetUserArray(user array, 1 user(s)) -> S_OK\n"));
    EXPECT_TRUE(contains(calls, "> provider.GetCredentialCount() -> S_OK: 1 tile(s), default 0, "
                                "auto-logon FALSE\n"));
    EXPECT_TRUE(contains(calls, "> provider.Release() -> 0"));
    EXPECT_TRUE(contains(section(result.out, "Tiles as enumerated"),
                         "Tile 0 (default)\n  [2] image \"Image\": 128x128\n"
                         "  [3] small text \"Title\": \"Password\"\n"))
        << section(result.out, "Tiles as enumerated");
    EXPECT_EQ(section(result.out, "Event log"), "  (no entries)\n\n");

    // The host's calls run on its main thread, whose id is the process id.
    const std::string first = calls.substr(calls.find(" t") + 2);
    // The text before this point is cut after the first " t", which marks a thread id in the call
    // lines; the digits up to the next blank are the id. A text starting "4711 " would give
    // "4711".
    const std::string pid = first.substr(0, first.find(' '));
    const auto log = moduleLog();
    // The id found in the host's output has to appear in the module's own log, which ties the two
    // records to the same process.
    EXPECT_TRUE(contains(log, {"INFO", "Credential provider loaded: scenario=logon, local session, "
                                       "pid=" + pid}))
        << pid;
    EXPECT_TRUE(contains(log, {"DEBUG", "Smart card authentication is disabled by configuration."}));
}

TEST_F(ProductModule, RemoteSessionIsNamedInTheLoadLine)
{
    // The default profile with a Remote Desktop session.
    std::string profile = qvtest::readFile(QV_DEFAULT_PROFILE);
    // Puts the member right after the opening brace, so the profile starts {"session": {"remote":
    // true}, and goes on as before. The trailing comma is valid only because the default profile
    // has other members after it.
    profile.insert(profile.find('{') + 1, R"("session": {"remote": true},)");
    const ProgramRun result = run({"--profile", file("profile.json", profile)});
    expectCleanEnd(result);
    const auto log = moduleLog();
    // Only the start of the line is compared, because the process id that ends it changes from run
    // to run.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const qvtest::LogLine& line) {
        return line.level == "INFO" &&
               line.text.starts_with("Credential provider loaded: scenario=logon, remote session, "
                                     "pid=");
    }));
}

TEST_F(ProductModule, ProcessThatIsNotLocalSystemGetsNoClass)
{
    const ProgramRun result = run({"--profile", file("profile.json", R"({
        "local_system": false, "process_user": "demo",
        "local_accounts": [{"name": "demo", "password": "p"}]})")});
    expectCleanEnd(result);
    // The refusal comes from DllGetClassObject itself, so the host gets no factory and therefore
    // no provider to enumerate. It still counts as a clean end with exit status 0.
    EXPECT_TRUE(contains(section(result.out, "Calls"),
                         "> module.DllGetClassObject({5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, "
                         "IID_IClassFactory) -> CLASS_E_CLASSNOTAVAILABLE (0x80040111)"));
    EXPECT_TRUE(contains(result.out, "== No tiles: the module handed out no provider"));
}

TEST_F(ProductModule, FallbackProviderRefusesTheCredentialDialog)
{
    // An empty profile has no configuration either, so the fallback provider answers here too. The
    // script switches the run from the logon to the credential dialog.
    const ProgramRun result =
        run({"--profile", file("profile.json", "{}"),
             "--script", file("script.txt", "scenario credui\n")});
    expectCleanEnd(result);
    // E_NOTIMPL is how a credential provider declines a scenario it does not serve, so the run is
    // expected to end clean and not as a failure.
    EXPECT_TRUE(contains(section(result.out, "Calls"),
                         "> provider.SetUsageScenario(CPUS_CREDUI, 0x0) -> E_NOTIMPL"));
}

}  // namespace
