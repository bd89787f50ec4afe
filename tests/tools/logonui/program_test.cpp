// The qvlogonui program run as a child process against the sample module: the default profile
// and others reaching the module through the simulated machine, scripts, the exit status of
// faulty modules, and refused command lines, profiles and scripts.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/tools/logonui/behaviour_name.h"
#include "tests/tools/logonui/program_fixture.h"

namespace {

using qvtest::ProgramRun;
using qvtest::contains;
using qvtest::section;

// Tests that need the sample module go through this fixture. Google Test builds a new fixture
// object for every test, so `root_` and `files_` start out fresh each time and nothing one test
// leaves in the machine root reaches the next.
class Qvlogonui : public qvtest::QvlogonuiTest {
protected:
    // Both helpers insert at the front, so the child sees `--machine-root R --module M` and then
    // the arguments of the test. `arguments` is taken by value because it is changed here. The
    // behaviour variable is handed over on each call, with an empty value when the test names
    // none.
    ProgramRun runSample(std::vector<std::string> arguments = {},
                         const std::string& behaviour = {})
    {
        arguments.insert(arguments.begin(), {"--module", QV_SAMPLE_MODULE});
        return run(arguments, {{"QVTEST_MODULE_BEHAVIOUR", behaviour}});
    }
};

TEST_F(Qvlogonui, DefaultProfileSetsTheMachineUpAndTheTilesShowAsEnumeratedAndSelected)
{
    // No script is given, yet a section for selecting tile 1 is expected below: without one, the
    // run selects the default tile by itself.
    const ProgramRun result = runSample();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "machine: QV-WKS01, Windows 10.0.19045, LocalSystem\n"));
    EXPECT_TRUE(contains(result.out, "scenario: CPUS_LOGON, flags 0x0\n"));

    // Compared as a whole, so an extra field or tile fails too. `section` keeps the newline in
    // front of the next heading, which is why the expected text ends in two: one closes the last
    // field line, the other is the blank line between sections.
    EXPECT_EQ(section(result.out, "Tiles as enumerated"),
              "Tile 0\n"
              "  [0] image \"Image\": 64x48\n"
              "  [1] large text \"Title\": \"Tile A on QV-WKS01\"\n"
              "  [7] link \"Help\": \"Help\"\n"
              "Tile 1 (default)\n"
              "  [0] image \"Image\": 64x48\n"
              "  [1] large text \"Title\": \"Tile B on QV-WKS01\"\n"
              "  [7] link \"Help\": \"Help\"\n\n");
    const std::string selected = section(result.out, "Tiles after selecting tile 1");
    EXPECT_TRUE(contains(selected,
                         "Tile 1 (default, selected)\n"
                         "  [0] image \"Image\": 64x48\n"
                         "  [1] large text \"Title\": \"Tile B on QV-WKS01\"\n"
                         "  [2] password \"Password\": \"*****\" (focused)\n"
                         "  [3] submit button \"Submit\", next to field 2\n"
                         "  [4] small text \"Status\": \"Selected\"\n"
                         "  [5] checkbox \"Remember me\": [x] \"Remember me\"\n"
                         "  [6] combo box \"Domain\": \"alpha\", *\"beta\"\n"))
        << selected;
    // Searches the whole output rather than field 2 alone, so the word may not turn up in the call
    // trace either.
    EXPECT_FALSE(contains(result.out, "typed"));

    // In the trace, `>` marks a call the host makes into the module and `<` a call the module
    // makes back to the host.
    const std::string calls = section(result.out, "Calls");
    EXPECT_TRUE(contains(calls, "> module.DllMain(DLL_PROCESS_ATTACH) -> TRUE\n"));
    EXPECT_TRUE(contains(calls, "< tile 1 events.BeginFieldUpdates() -> S_OK\n"));
    EXPECT_TRUE(contains(calls, "> module.DllMain(DLL_PROCESS_DETACH) -> TRUE\n"));
    EXPECT_EQ(section(result.out, "Event log"), "  (no entries)\n\n");
    // As the last section, this runs to the end of the output and so has no blank line after it.
    // The block count is exact: a change to the sample module that alters how many CoTaskMem
    // blocks it hands over has to change the number here as well.
    EXPECT_EQ(section(result.out, "Outcome"),
              "clean\nno live CoTaskMem blocks\n"
              "CoTaskMem blocks received and freed by the host: 30\n");

    // The configuration qvconf wrote, with the test identity server and its CA in the root.
    const ProgramRun stored = qvtest::runProgram(QVCONF_PROGRAM,
                                                 {"--machine-root", root_.path(), "read"});
    // The root belongs to the fixture and outlives the first process, so a second program can read
    // back what the run stored there.
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_TRUE(contains(stored.out, "loggingLevel: 4 (DEBUG)"));
    EXPECT_TRUE(contains(stored.out, "\"host\": \"https://127.0.0.1:47443/qvrealm\""));
    EXPECT_TRUE(contains(stored.out, "\"ssl_certificate_path\": \"" + root_.path() + "/idp-ca.pem\""));
}

// `name` becomes the last part of the test's name, so it has to be unique among the cases and made
// of letters and digits.
struct ProfileCase {
    const char* name;
    const char* profile;
    std::vector<const char*> shown;    // parts of the output
    std::vector<const char*> missing;  // parts it must not have
};

// Takes the parameter through `WithParamInterface` because `Qvlogonui` already derives from
// `::testing::Test`; `TestWithParam` would bring in a second copy of that base.
class QvlogonuiProfile : public Qvlogonui, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(QvlogonuiProfile, ProfileReachesTheModuleThroughTheMachine)
{
    const ProgramRun result = runSample({"--profile", file("profile.json", GetParam().profile)});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const char* part : GetParam().shown) EXPECT_TRUE(contains(result.out, part)) << part;
    for (const char* part : GetParam().missing) EXPECT_FALSE(contains(result.out, part)) << part;
    // Checks both directions: the file must exist when the profile has a configuration and must be
    // absent otherwise. The test is a plain text search, so a new case that uses the word
    // "configuration" anywhere in its profile counts as having one.
    EXPECT_EQ(std::filesystem::exists(root_.path() + "/ProgramData/Quorvane/.qvconf"),
              contains(GetParam().profile, "configuration"));
}

// The first two cases sit on either side of a version boundary: on 6.1 the query for the second
// events interface is refused and no field updates may appear, while on 6.2 they must. Strings
// under `missing` are looked for in the entire output, not in one section.
INSTANTIATE_TEST_SUITE_P(
    Profiles, QvlogonuiProfile,
    ::testing::Values(
        ProfileCase{"Windows7",
                    R"({"computer_name": "QV-LAB7", "os_version": "6.1.7601"})",
                    {"machine: QV-LAB7, Windows 6.1.7601, LocalSystem", "Tile B on QV-LAB7",
                     "tile 1 events.QueryInterface(IID_ICredentialProviderCredentialEvents2) -> "
                     "E_NOINTERFACE"},
                    {"BeginFieldUpdates"}},
        ProfileCase{"Windows8",
                    R"({"os_version": "6.2.9200"})",
                    {"Windows 6.2.9200", "< tile 1 events.BeginFieldUpdates() -> S_OK"},
                    {}},
        ProfileCase{"OrdinaryUser",
                    R"({"local_system": false, "process_user": "demo",
                        "local_accounts": [{"name": "demo", "password": "p"}]})",
                    {"process user S-1-5-21-2841937561-1650374829-3904817265-1001"},
                    {"LocalSystem"}},
        ProfileCase{"WithConfiguration",
                    R"({"configuration": {"conf_version": 12, "version": "v2",
                        "platform": "windows", "access_level": 0, "multiple_user": false,
                        "apis": [{"id": "a", "secret": "00", "host": "https://idp.test/r"}]}})",
                    {"clean"},
                    {}}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

TEST_F(Qvlogonui, ScriptSetsTheScenarioAndSelectsTileAfterTile)
{
    const ProgramRun result = runSample(
        {"--script", file("script.txt", "scenario unlock 0x1\nselect 0\nselect 1\n")});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "scenario: CPUS_UNLOCK_WORKSTATION, flags 0x1\n"));
    EXPECT_TRUE(contains(section(result.out, "Tiles after selecting tile 0"),
                         "Tile 0 (selected)\n"));
    // Tile 0's heading has to be bare now, with the field list directly after it, which shows that
    // its "(selected)" mark went away.
    EXPECT_TRUE(contains(section(result.out, "Tiles after selecting tile 1"),
                         "Tile 0\n  [0] image"));
    const std::string calls = section(result.out, "Calls");
    // The two comparisons share the position of `SetDeselected`, so together they fix the order:
    // tile 0 selected, tile 0 deselected, tile 1 selected.
    EXPECT_LT(calls.find("> tile 0.SetSelected()"), calls.find("> tile 0.SetDeselected()"));
    EXPECT_LT(calls.find("> tile 0.SetDeselected()"), calls.find("> tile 1.SetSelected()"));
}

TEST_F(Qvlogonui, NewEnumerationTheProviderAsksForShowsFreshTiles)
{
    const ProgramRun result = runSample({}, "changed-on-select");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string tiles =
        section(result.out, "Tiles after a new enumeration the provider asked for");
    // The newline right after "(default)" matters: a tile still selected would read "(default,
    // selected)", so this shows the new tile is not.
    EXPECT_TRUE(contains(tiles, "Tile 1 (default)\n")) << result.out;
}

// `behaviour` is passed to the module through the environment, and `status` is the exit status
// expected of the whole program.
struct FaultCase {
    const char* behaviour;
    int status;
    const char* shown;  // a part of the output
};

class QvlogonuiFault : public Qvlogonui, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(QvlogonuiFault, FaultyModuleEndsTheRunWithItsStatus)
{
    const ProgramRun result = runSample({}, GetParam().behaviour);
    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, GetParam().shown)) << result.out;
}

// Status 1 means the run found a problem with the module. A provider that declines the scenario or
// the enumeration has given a valid answer, so those runs end with 0 although no tiles show. With
// SIGABRT as 6, the crash case expects 134.
INSTANTIATE_TEST_SUITE_P(
    Faults, QvlogonuiFault,
    ::testing::Values(
        FaultCase{"leak-block", 1, "problem: 1 live CoTaskMem block:\n  #"},
        FaultCase{"double-free", 1, "freed nothing: the block had been freed already"},
        FaultCase{"keep-lock", 1, "problem: DllCanUnloadNow answered S_FALSE"},
        FaultCase{"throw", 1, "> provider.GetCredentialAt(0) !! exception escaped: sample failure"},
        FaultCase{"refuse-attach", 1, "== No tiles: the module could not be loaded"},
        FaultCase{"refuse-scenario", 0, "== No tiles: the provider refused the usage scenario"},
        FaultCase{"refuse-enumeration", 0, "no tiles: the provider did not enumerate them"},
        // A crash ends the process with its signal.
        FaultCase{"crash", 128 + SIGABRT, "qvlogonui:"}),
    qvtest::behaviourName<FaultCase>);

TEST_F(Qvlogonui, ModuleThatDoesNotLoadIsAProblem)
{
    // Calls `run` directly, since `runSample` would already have put a `--module` in front. The
    // command line itself is well formed, so the status is 1 and not the 2 of refused input.
    const ProgramRun result = run({"--module", files_.file("missing.so")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "problem: the module could not be loaded: "));
}

TEST_F(Qvlogonui, RefusedInputRunsNothing)
{
    const std::string badProfile = file("bad.json", R"({"os_version": "ten"})");
    const std::string textProfile = file("text.json", "os_version = ten\n");
    // The first line is a valid command and only the second is not. Since the output must stay
    // empty, the script has to be checked in full before its first command is carried out.
    const std::string badScript = file("bad.txt", "select 0\nlogon\n");
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--bogus"}, "qvlogonui: unknown argument '--bogus'"},
        {{"--module"}, "qvlogonui: option --module needs a value"},
        {{"--script", badScript, "--script", badScript}, "option --script is given twice"},
        {{"--profile", files_.file("none.json")}, "cannot read the profile"},
        {{"--profile", badProfile}, "profile member \"os_version\""},
        {{"--profile", textProfile},
         "text.json: the profile is not valid JSON at line 1, column 1: "},
        {{"--script", badScript}, "script line 2: unknown command 'logon'"},
    };
    for (const auto& [arguments, message] : cases) {
        // A valid module comes first, so that the arguments under test are the only reason to
        // refuse. In the bare `--module` case the option thus appears a second time, and the
        // missing value is what gets reported.
        std::vector<std::string> all = {"--module", QV_SAMPLE_MODULE};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const ProgramRun result = run(all);
        EXPECT_EQ(result.status, 2) << message;
        EXPECT_TRUE(contains(result.err, message)) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    // The cases share one root, so a single check after the loop covers them all: no refused run
    // may have begun setting up the machine.
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/ProgramData"));
}

TEST_F(Qvlogonui, WithoutMachineRootATemporaryOneIsUsedAndRemoved)
{
    qvtest::TempDir temp;
    // Bypasses `run`, which would name a machine root. TMPDIR points at an empty directory of the
    // test's own, so whatever the program fails to remove there shows up in the check below.
    const ProgramRun result = qvtest::runProgram(
        QVLOGONUI_PROGRAM, {"--module", QV_SAMPLE_MODULE},
        {{"QV_MACHINE_ROOT", std::nullopt}, {"TMPDIR", temp.path()},
         {"QVTEST_MODULE_BEHAVIOUR", std::nullopt}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(Qvlogonui, HelpDescribesTheCommandLine)
{
    const ProgramRun result = qvtest::runProgram(QVLOGONUI_PROGRAM, {"--help"});
    EXPECT_EQ(result.status, 0);
    // The help goes to standard output and starts with the usage line; no module is needed to get
    // it.
    EXPECT_TRUE(result.out.starts_with("Usage: qvlogonui [--profile FILE] [--module PATH] "
                                       "[--machine-root DIR] [--script FILE]\n"));
}

}  // namespace
