// The two logon-situation tests on the simulated machine: whether passwordless sign-in can be
// offered (the scenario, the Windows version, "passwordless_enabled" in the real configuration
// file, the biometric units) and whether a logon is an unlock (the scenario and the session). The
// configuration is read once per process, so every passwordless case is a test of its own, and
// CTest runs each in a process of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/windows_user.h"
#include "platform/credentialprovider.h"
#include "platform/kernel32.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "platform/sim/system_info.h"
#include "platform/winbio.h"
#include "platform/wtsapi32.h"
#include "runtime/module_thread.h"
#include "tests/identity/corp_session_fixture.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"
#include "tools/qvconf/qvconf.h"

namespace {

using qvtest::LogLine;

constexpr const char* kCredUi = "Passwordless is not available on CPUS_CREDUI scenario.";
// The space before the comma belongs to the text: lines are compared whole, so tidying it here
// would make both Windows 8.1 rows fail.
constexpr const char* kNotWindows10 =
    "Passwordless is only enabled on Windows 10 , will not be available.";
constexpr const char* kDisabled =
    "Passwordless is disabled by configuration, will not be available.";
constexpr const char* kNoUnits =
    "There are no biometrics units available, passwordless login is not available.";
// Not a refusal, so isRefusal leaves it out: it is logged at ERROR ahead of kNoUnits when the
// device query itself fails.
constexpr const char* kWinbioMissing =
    "Exception caught: (1024) WinbioDLL: Winbio library was not loaded properly";

// What SetUp gives the machine. WinbioMissing still has a fingerprint unit, so only the absent
// library can explain its refusal.
enum class Units { None, Fingerprint, FaceOnly, WinbioMissing };

// One row of the table: the conditions SetUp creates, then what the call must return and log. The
// last two go together: refusal is nullptr exactly in the rows whose answer is true.
struct PasswordlessCase {
    const char* name;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
    std::uint32_t major;
    std::uint32_t minor;
    bool configured;
    Units units;
    bool answer;
    const char* refusal;  // the one DEBUG refusal line, or nullptr
};

// Names the case in the test list instead of its bytes.
void PrintTo(const PasswordlessCase& c, std::ostream* os) { *os << c.name; }

// Compares the whole text and ignores the level, so a refusal logged at the wrong level is still
// collected and then fails the comparison with DEBUG.
bool isRefusal(const std::string& text)
{
    for (const char* refusal : {kCredUi, kNotWindows10, kDisabled, kNoUnits})
        if (text == refusal) return true;
    return false;
}

class PasswordlessTest : public qvtest::WindowsUserTest,
                         public ::testing::WithParamInterface<PasswordlessCase> {
protected:
    void SetUp() override
    {
        WindowsUserTest::SetUp();
        corpMachine(false);
        const PasswordlessCase& c = GetParam();
        qvsim::OsVersionRecord version;
        version.majorVersion = c.major;
        version.minorVersion = c.minor;
        // Windows 8.1 is version 6.3 with build 9600; the 10.0 rows keep the build number the
        // record starts with.
        if (c.major < 10) version.buildNumber = 9600;
        qvsim::setOsVersionRecord(version);
        switch (c.units) {
        case Units::None: break;
        case Units::Fingerprint: qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1); break;
        case Units::FaceOnly: qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7); break;
        case Units::WinbioMissing:
            qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
            qvsim::setLibraryPresent("winbio", false);
            break;
        }
        // The host is a loopback one, so a request made by the environment stays on this machine.
        nlohmann::json document = qvtest::minimalDocument();
        document["apis"][0]["host"] = "https://127.0.0.1:1/r";
        document["passwordless_enabled"] = c.configured;
        // The file has to be written before getEnvironment() below: the first read fixes the
        // configuration for the process, and a later change would not be seen.
        qvconf::writeConfiguration(document.dump(), std::nullopt);
        // Building the environment here, under a capture of its own, keeps its start-up lines out
        // of those the test collects.
        qvtest::StderrCapture quiet;
        nc::getEnvironment();
    }
    void TearDown() override
    {
        // Waits for the threads that hold the module before the base class takes the machine down,
        // since a thread still running could go on using it.
        EXPECT_TRUE(qvtest::eventually([] { return nc::moduleReferenceCounter().load() == 0; }))
            << "a background thread is still running";
        // Holds for every row: a session opened to count the units must be closed whether or not a
        // unit was found.
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
        WindowsUserTest::TearDown();
    }
};

// Rows in which several conditions fail at once prove the order of the checks.
// CredUiBeforeEveryOtherRefusal has the wrong scenario, Windows 6.3, the setting off and no unit,
// yet only kCredUi may be logged.
TEST_P(PasswordlessTest, TheFirstRefusalWins)
{
    const PasswordlessCase& c = GetParam();
    // Starts as the opposite of the expected answer, so the check below cannot pass unless the
    // call assigns it.
    bool answer = !c.answer;
    const std::vector<LogLine> lines = qvtest::unindented(
        qvtest::logged([&] { answer = kestrov::util::IsPasswordlessEnabled(c.cpus); }));
    EXPECT_EQ(answer, c.answer);

    std::vector<LogLine> refusals;
    std::optional<std::size_t> errorAt;
    std::optional<std::size_t> noUnitsAt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isRefusal(lines[i].text)) refusals.push_back(lines[i]);
        // Matches level and text, while the next line matches text alone: the level of a refusal
        // is checked through the refusals list.
        if (lines[i] == LogLine{"ERROR", kWinbioMissing}) errorAt = i;
        if (lines[i].text == kNoUnits) noUnitsAt = i;
    }
    // Comparing the whole list rejects a missing line, a second refusal and a wrong level at once.
    if (c.refusal == nullptr)
        EXPECT_TRUE(refusals.empty());
    else
        EXPECT_EQ(refusals, (std::vector<LogLine>{{"DEBUG", c.refusal}}));

    // Only a row that gets as far as the device query may log the library error, and it must come
    // before the refusal. DisabledBeforeTheUnitsAreAsked lacks the library too but expects
    // kDisabled, so it takes the else branch: no error line shows that the units were not queried.
    if (c.units == Units::WinbioMissing && c.refusal == kNoUnits) {
        ASSERT_TRUE(errorAt.has_value()) << "the failed device query is logged";
        ASSERT_TRUE(noUnitsAt.has_value());
        EXPECT_LT(*errorAt, *noUnitsAt);
    } else {
        EXPECT_FALSE(errorAt.has_value());
    }
}

// The rows follow the order of the checks: scenario, Windows version, configuration, units. Each
// refusal but the last has a row where a later condition fails as well, which would catch two
// checks being swapped.
const PasswordlessCase kPasswordlessCases[] = {
    {"CredUiEvenWithEverythingElse", CPUS_CREDUI, 10, 0, true, Units::Fingerprint, false, kCredUi},
    {"CredUiBeforeEveryOtherRefusal", CPUS_CREDUI, 6, 3, false, Units::None, false, kCredUi},
    {"Windows81WhateverTheConfiguration", CPUS_LOGON, 6, 3, true, Units::Fingerprint, false,
     kNotWindows10},
    {"Windows81BeforeConfigurationAndUnits", CPUS_LOGON, 6, 3, false, Units::None, false,
     kNotWindows10},
    {"DisabledByConfiguration", CPUS_LOGON, 10, 0, false, Units::Fingerprint, false, kDisabled},
    {"DisabledBeforeTheUnitsAreAsked", CPUS_LOGON, 10, 0, false, Units::WinbioMissing, false,
     kDisabled},
    {"NoBiometricUnit", CPUS_LOGON, 10, 0, true, Units::None, false, kNoUnits},
    {"WinbioMissingCountsAsNoUnit", CPUS_LOGON, 10, 0, true, Units::WinbioMissing, false,
     kNoUnits},
    {"FaceOnlyOnUnlock", CPUS_UNLOCK_WORKSTATION, 10, 0, true, Units::FaceOnly, true, nullptr},
    {"FingerprintOnLogon", CPUS_LOGON, 10, 0, true, Units::Fingerprint, true, nullptr},
};

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits or underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Cases, PasswordlessTest, ::testing::ValuesIn(kPasswordlessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Unlock or logon ----------------------------------------------------------------------------

using UnlockScenarioTest = qvtest::CorpSessionTest;

// A logon counts as an unlock only when the user's own session is active on the machine; the other
// scenarios are settled without a session query, whoever owns the session.
TEST_F(UnlockScenarioTest, TheScenarioDecidesAndOnlyALogonAsksTheSession)
{
    enum class Owner { Alice, Bob, AliceDisconnected };
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        Owner owner;
        bool answer;
        // Whether the call must query the session at all, checked apart from the answer: a
        // needless query would not change the result of an unlock.
        bool asksSession;
    } cases[] = {
        {CPUS_UNLOCK_WORKSTATION, Owner::Alice, true, false},
        {CPUS_UNLOCK_WORKSTATION, Owner::Bob, true, false},
        {CPUS_CHANGE_PASSWORD, Owner::Alice, false, false},
        {CPUS_CREDUI, Owner::Alice, false, false},
        {CPUS_PLAP, Owner::Alice, false, false},
        {CPUS_LOGON, Owner::Alice, true, true},
        {CPUS_LOGON, Owner::Bob, false, true},
        {CPUS_LOGON, Owner::AliceDisconnected, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "cpus " << c.cpus << ", owner " << static_cast<int>(c.owner));
        // AliceDisconnected keeps the name alice and changes only the connection state, so its
        // false answer can come from the state alone.
        qvsim::setSession({false, c.owner == Owner::AliceDisconnected ? WTSDisconnected : WTSActive,
                           "CORP", c.owner == Owner::Bob ? "bob" : "alice", 0, ""});
        // The record of queries grows over the whole loop, so each row compares with the count
        // taken just before its own call.
        const std::size_t queries = qvsim::sessionQueries().size();
        bool answer = !c.answer;
        const auto lines = qvtest::unindented(
            qvtest::logged([&] { answer = kestrov::util::IsUnlockScenario(c.cpus, alice_); }));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(qvsim::sessionQueries().size() > queries, c.asksSession);
        // A negative answer is an ordinary result and must not be logged as an error, unlike the
        // failed query tested further down.
        for (const LogLine& line : lines) EXPECT_NE(line.level, "ERROR") << line.text;
    }
}

// A tile whose user was dropped asks with no user: a logon is then nobody's unlock, and the
// session is not asked; an unlock stays one.
TEST_F(UnlockScenarioTest, WithoutAUserOnlyAnUnlockIsOne)
{
    // Alice is active here, which gave true for a logon with her user object; only the missing
    // user can turn it to false.
    qvsim::setSession({false, WTSActive, "CORP", "alice", 0, ""});
    for (const auto cpus : {CPUS_LOGON, CPUS_UNLOCK_WORKSTATION}) {
        SCOPED_TRACE(testing::Message() << "cpus " << cpus);
        const std::size_t queries = qvsim::sessionQueries().size();
        // Again the opposite of what is expected: true for the logon, false for the unlock.
        bool answer = cpus == CPUS_LOGON;
        const auto lines = qvtest::unindented(
            qvtest::logged([&] { answer = kestrov::util::IsUnlockScenario(cpus, nullptr); }));
        EXPECT_EQ(answer, cpus == CPUS_UNLOCK_WORKSTATION);
        EXPECT_EQ(qvsim::sessionQueries().size(), queries);
        for (const LogLine& line : lines) EXPECT_NE(line.level, "ERROR") << line.text;
    }
}

TEST_F(UnlockScenarioTest, AFailingSessionQueryIsLoggedAndAnswersFalse)
{
    // The session would make this logon an unlock, so false can only come from the failed query.
    qvsim::setSession({false, WTSActive, "CORP", "alice", 0, ""});
    qvsim::injectFailure("WTSQuerySessionInformationW", ERROR_ACCESS_DENIED, 1, 0);
    bool answer = true;
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { answer = kestrov::util::IsUnlockScenario(CPUS_LOGON, alice_); }));
    qvsim::clearFailure("WTSQuerySessionInformationW");
    EXPECT_FALSE(answer);
    std::vector<LogLine> errors;
    for (const LogLine& line : lines)
        if (line.level == "ERROR") errors.push_back(line);
    // Exactly one ERROR line is allowed. It wraps the text of the inner failure, which is logged
    // and turned into false instead of reaching the caller.
    EXPECT_EQ(errors, (std::vector<LogLine>{
                          {"ERROR", "There was an error trying to detect if we are on an unlock "
                                    "scenario: QV_EFAIL: Failed to get session state."}}));
}

}  // namespace
