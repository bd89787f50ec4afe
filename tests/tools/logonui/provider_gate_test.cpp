// The product's provider through qvlogonui, one child process per case (the configuration is read
// once per process): what SetUsageScenario answers for each scenario, configuration and Windows
// version, and what the filter step makes of the registered providers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tools/logonui/program_fixture.h"

namespace {

using qvtest::LogLine;
using qvtest::ProgramRun;
using qvtest::contains;
using qvtest::section;

// The providers the filter cases register under "Credential Providers", in this order. P1 is
// registered in upper case and P3 in lower case, so that the allow-list's other letter case is
// a real test; the module writes CLSIDs in lower case.
constexpr const char* kOwn = "{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}";
// The filter's answers follow the order of registration, so P1 is the second value in every "S_OK:
// ..." list below, after the product's own.
constexpr const char* kP1 = "{A7E1C3D2-1B4F-4C6A-9E2D-7F3B5A1C0D11}";
constexpr const char* kP2 = "{B2C4E6F8-2A4C-4E6A-8C2E-4A6C8E0A2B22}";
constexpr const char* kP3 = "{c9d8e7f6-3b5d-4f7b-9d3f-5b7d9f1b3c33}";
// L is the one provider that registryMember can also place under "PLAP Providers". With
// auto_add_plaps on, that second entry is what turns its answer from FALSE to TRUE, so its CLSID
// must be the same under both keys.
constexpr const char* kL = "{D4E5F6A7-4C6E-4A8C-AE4A-6C8EAF2C4D44}";

// This stands before the four texts that append it. Objects at namespace scope in one file are
// initialised in the order of their definitions, so moving it below them would build them from a
// string that does not exist yet.
const std::string kRefused = "is not allowed.";
// The CLSID is spelled out in lower case instead of being taken from kP1, which is upper case. A
// match therefore also shows that the module changed the letter case before writing the line.
const std::string kP1Refused =
    "Credential Provider Password Provider ({a7e1c3d2-1b4f-4c6a-9e2d-7f3b5a1c0d11}) " + kRefused;
const std::string kP2Refused =
    "Credential Provider Smartcard Provider ({b2c4e6f8-2a4c-4e6a-8c2e-4a6c8e0a2b22}) " + kRefused;
// The display name here must stay equal to the one registryMember gives P3. The test compares
// whole log texts, so a name changed in one place alone would make the absent check for this text
// pass without testing anything.
const std::string kP3Refused =
    "Credential Provider Fingerprint Provider ({c9d8e7f6-3b5d-4f7b-9d3f-5b7d9f1b3c33}) " +
    kRefused;
const std::string kLRefused =
    "Credential Provider VPN PLAP ({d4e5f6a7-4c6e-4a8c-ae4a-6c8eaf2c4d44}) " + kRefused;

// What the machine has registered.
enum class Registered {
    Nothing,         // no "Credential Providers" key: no filter step
    Providers,       // the five above; L also under "PLAP Providers"
    NoPlapKey,       // the five, and no "PLAP Providers" key
    EmptyKey,        // the key without providers
};

// The rows below fill this aggregate by position, so a new field belongs at the end or every row
// has to change. runCase reads configuration, os, script and registered; the remaining fields,
// apart from the name, are expectations that the parameterised test compares with the call list
// and the log.
struct GateCase {
    const char* name;
    // runCase pastes this text directly behind the last member of the configuration object, which
    // is why each member brings its own comma. An empty string leaves the base document as it is.
    const char* configuration;  // members after the base document's, each with a leading comma
    // Goes into the profile's os_version unchanged. The rows use it to pick the branch by Windows
    // version: "6.1.7601" for Windows 7, "6.2.9200" for Windows 8 and "10.0.19045" for the rest.
    const char* os;
    const char* script;
    Registered registered;
    // The answer of SetUsageScenario as the call list shows it after "-> "; null when the
    // session stops before it.
    const char* scenarioAnswer;
    // The answer of Filter with rgbAllow afterwards; null when there is no filter step.
    const char* filterAnswer;
    // Each entry is a level and a text that must be found in the log. Neither their order nor
    // further lines in between matter to the parameterised test.
    std::vector<LogLine> lines;       // lines of the module's log
    // Compared with the whole text of each line, whatever its level. An entry has to be the full
    // text, since a mere beginning of a line would differ from it and so prove nothing.
    std::vector<std::string> absent;  // texts no line of the log has
};

// Test names carry the case's name alone, not its bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

// Builds one JSON object for the registry array. The empty value name stands for the key's default
// value, which holds the provider's display name. The arguments are inserted without escaping, so
// they must be free of quotes and backslashes.
std::string providerValue(const char* root, const char* clsid, const char* name)
{
    // In the raw string the two backslashes reach the JSON text as they are and become one when it
    // is parsed. The ordinary literal between root and clsid needs four to give the same two. The
    // key read back ends in "Authentication\Credential Providers\{...}".
    return std::string(R"({"key": "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\)") +
           root + "\\\\" + clsid + R"(", "name": "", "type": "REG_SZ", "value": ")" + name +
           "\"}";
}

std::string registryMember(Registered registered)
{
    // Without a registry member the profile has no providers key at all. That differs from
    // EmptyKey, where the filter does run and reports 0 of 0 providers.
    if (registered == Registered::Nothing) return {};
    const char* providers = "Credential Providers";
    // A registry key exists here through a value in it, so a marker value directly under
    // "Credential Providers" creates the key without giving it a provider subkey.
    if (registered == Registered::EmptyKey)
        return R"(, "registry": [{"key": "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\)"
               R"(Authentication\\Credential Providers", "name": "Marker", "type": "REG_DWORD",)"
               R"( "value": 1}])";
    // The order of these five fixes the meaning of the filter's answers and of filter-start: own,
    // P1, P2, P3, L. "S_OK: TRUE, FALSE, TRUE, FALSE, FALSE" thus says that the product and the
    // Smartcard Provider stay. Reordering them breaks every expected list.
    std::string values = providerValue(providers, kOwn, "QuorvaneLogin") + ", " +
                         providerValue(providers, kP1, "Password Provider") + ", " +
                         providerValue(providers, kP2, "Smartcard Provider") + ", " +
                         providerValue(providers, kP3, "Fingerprint Provider") + ", " +
                         providerValue(providers, kL, "VPN PLAP");
    // L gets its second entry here. For NoPlapKey the step is left out, and as nothing else lies
    // under "PLAP Providers" that key is then missing.
    if (registered == Registered::Providers)
        values += ", " + providerValue("PLAP Providers", kL, "VPN PLAP");
    // The comma comes first because runCase appends this behind the closing brace of the
    // configuration object.
    return ", \"registry\": [" + values + "]";
}

// The answer of the first call of `call` ("provider.SetUsageScenario") in the call list: the
// text after "-> " on its line; none when there is no such call.
std::optional<std::string> answerOf(const std::string& calls, const std::string& call)
{
    // The opening parenthesis ends the name, so a longer method name that merely begins the same
    // way is not taken for this call.
    const auto start = calls.find("> " + call + "(");
    if (start == std::string::npos) return std::nullopt;
    // If the call is on the last line and no newline follows, end is npos. The length then exceeds
    // what is left, and substr cuts it at the end of the text.
    const auto end = calls.find('\n', start);
    const std::string line = calls.substr(start, end - start);
    const auto arrow = line.find(" -> ");
    // A call listed without an answer gives an empty string, which stays distinguishable from the
    // missing optional of a call that was not made.
    if (arrow == std::string::npos) return std::string();
    // Skips the four characters of " -> ". For a line ending in " -> S_OK: TRUE, FALSE" the result
    // is "S_OK: TRUE, FALSE", so the values after the HRESULT are compared too.
    return line.substr(arrow + 4);
}

// The scenario's name in the provider's log lines, for the script's scenario.
std::string scenarioName(const std::string& script)
{
    // None of these names begins with another, so the order of the tries does not matter.
    // "scenario credui 0x100" gives "credui" because the flags after the name are ignored.
    for (const char* name : {"logon", "unlock", "change-password", "credui", "plap"})
        if (script.starts_with(std::string("scenario ") + name)) return name;
    // Scripts that give the scenario as a number, such as "scenario 0" and "scenario 9", match no
    // name and end here, which is also the word the log line is expected to carry for them.
    return "unknown";
}

// The fixture serves both TEST_P and TEST_F. GetParam works in the first kind alone, so the TEST_F
// cases build a GateCase of their own and hand it to runCase, which for that reason takes the case
// as an argument.
class ProviderGate : public qvtest::QvlogonuiTest, public ::testing::WithParamInterface<GateCase> {
protected:
    // `extra` goes after the profile and script options.
    ProgramRun runCase(const GateCase& c, std::vector<std::string> extra = {},
                       const std::map<std::string, std::optional<std::string>>& environment = {})
    {
        // The reader needs an access level; a case may give its own.
        const std::string configuration =
            std::string(c.configuration).find("\"access_level\"") == std::string::npos
                ? std::string(R"(, "access_level": 0)") + c.configuration
                : c.configuration;
        // Assembled from three pieces: the base document, the case's configuration members, and
        // the registry member. The first "}" closes the configuration and the last one the
        // profile, so "registry" is a sibling of "configuration" and not a part of it. With
        // Registered::Nothing and no members the text ends in "access_level": 0}}.
        const std::string profile =
            std::string(R"({"os_version": ")") + c.os + R"(", "log_level": 6,)" +
            R"( "configuration": {"conf_version": 12, "version": "v2", "platform": "windows",)" +
            R"( "apis": [{"id": "a", "secret": "00", "host": "https://127.0.0.1:1/r"}],)" +
            R"( "multiple_user": false)" + configuration + "}" +
            registryMember(c.registered) + "}";
        std::vector<std::string> arguments = {"--profile", file("profile.json", profile),
                                              "--script", file("script.txt", c.script)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The module's log of this run alone.
        std::filesystem::remove(root_.path() + "/ProgramData/Quorvane/login.log");
        // The old log has to be gone before the child starts, or lines left by an earlier run
        // could satisfy an expected line or disturb a count. This matters where one test runs
        // several children. For the first run there is no file yet, which remove does not treat as
        // an error.
        return run(arguments, environment);
    }
};

// Runs one child for the row, then checks from the outside in: exit status, outcome, the two
// answers in the call list, and last the module's log.
TEST_P(ProviderGate, AnswersAndLinesFollowTheScenarioAndConfiguration)
{
    const GateCase& c = GetParam();
    const ProgramRun result = runCase(c);
    // An assertion rather than an expectation, because after a failed run the call list and the
    // log would only add misleading failures.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The newline belongs to the comparison, so an outcome that goes on after the word "clean" on
    // the same line does not pass.
    EXPECT_TRUE(section(result.out, "Outcome").starts_with("clean\n")) << result.out;

    const std::string calls = section(result.out, "Calls");
    const auto scenario = answerOf(calls, "provider.SetUsageScenario");
    if (c.scenarioAnswer == nullptr)
        EXPECT_FALSE(scenario) << calls;
    else
        EXPECT_EQ(scenario.value_or("(no call)"), c.scenarioAnswer) << calls;
    // With no filter answer expected, the call itself must be absent. Otherwise value_or turns a
    // missing call into the readable text "(no call)", which fails the comparison instead of
    // reading an empty optional.
    const auto filter = answerOf(calls, "filter.Filter");
    if (c.filterAnswer == nullptr)
        EXPECT_FALSE(filter) << calls;
    else
        EXPECT_EQ(filter.value_or("(no call)"), c.filterAnswer) << calls;

    const auto log = moduleLog();
    for (const LogLine& line : c.lines) EXPECT_TRUE(contains(log, line)) << line;
    // The level plays no part here: a refusal line for a provider that should stay is wrong at
    // whichever level it was written.
    for (const std::string& text : c.absent)
        for (const LogLine& line : log) EXPECT_NE(line.text, text);

    // Every SetUsageScenario names the scenario and the local session at INFO first.
    if (c.scenarioAnswer != nullptr) {
        // Ends at "pid=" because the number after it changes with each child process, so the line
        // can be compared by its beginning alone.
        const std::string loaded =
            "Credential provider loaded: scenario=" + scenarioName(c.script) + ", local session, pid=";
        // Counted instead of merely found, so a line that is written twice in one session fails as
        // well.
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const LogLine& line) {
                                    return line.level == "INFO" && line.text.starts_with(loaded);
                                }),
                  1)
            << loaded;
    }
}

// Spelled as the call list prints it, symbolic name and value together, since answerOf returns the
// rest of the line and the comparison covers all of it.
const char* const kNotImpl = "E_NOTIMPL (0x80004001)";
const char* const kInvalidArg = "E_INVALIDARG (0x80070057)";
// The credui rows need this member to get past the configuration check. Without it the answer is
// E_NOTIMPL before the Windows version or the flags come into play, as CredUiDisabled shows.
const char* const kUac = R"(, "enabled_on_uac": true)";

// ---- The gate: SetUsageScenario's answers --------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ProviderGate,
    ::testing::Values(
        GateCase{"LogonByDefault", "", "10.0.19045", "scenario logon\n", Registered::Nothing,
                 "S_OK", nullptr, {}, {}},
        GateCase{"UnlockByDefault", "", "10.0.19045", "scenario unlock\n", Registered::Nothing,
                 "S_OK", nullptr, {}, {}},
        GateCase{"ChangePasswordNative", "", "10.0.19045", "scenario change-password\n",
                 Registered::Nothing, kNotImpl, nullptr,
                 {{"DEBUG", "Change password is disabled by configuration, SetUsageScenario was "
                            "forced to return E_NOTIMPL"}},
                 {}},
        GateCase{"ChangePasswordBuiltIn", R"(, "change_password_mode": "built_in")", "10.0.19045",
                 "scenario change-password\n", Registered::Nothing, "S_OK", nullptr, {}, {}},
        GateCase{"ChangePasswordIdmSspr",
                 R"(, "change_password_mode": "idm_sspr", "idm_sspr_url": "https://sspr.test/")",
                 "10.0.19045", "scenario change-password\n", Registered::Nothing, "S_OK", nullptr,
                 {}, {}},
        GateCase{"CredUiDisabled", "", "10.0.19045", "scenario credui 0x100\n",
                 Registered::Nothing, kNotImpl, nullptr,
                 {{"DEBUG", "CPUS_CREDUI is disabled by configuration, SetUsageScenario was "
                            "forced to return E_NOTIMPL"}},
                 {}},
        // The version is judged before the flags.
        GateCase{"CredUiOnWindows7", kUac, "6.1.7601", "scenario credui 0\n",
                 Registered::Nothing, kNotImpl, nullptr,
                 {{"DEBUG", "CPUS_CREDUI scenario on Windows 7, SetUsageScenario was forced to "
                            "return E_NOTIMPL"}},
                 {}},
        GateCase{"CredUiWithoutHandledFlags", kUac, "10.0.19045", "scenario credui 0\n",
                 Registered::Nothing, kNotImpl, nullptr,
                 {{"DEBUG", "CPUS_CREDUI scenario does only implement CREDUIWIN_ENUMERATE_ADMINS "
                            "and CREDUI_FLAGS_USERNAME_TARGET_CREDENTIALS flags, SetUsageScenario "
                            "was forced to return E_NOTIMPL"}},
                 {}},
        GateCase{"CredUiWithOnlyThePasswordResetTile",
                 R"(, "enabled_on_uac": true, "access_level": 4, "idm_sspr_url": "https://s.test/")",
                 "10.0.19045", "scenario credui 0x80000\n", Registered::Nothing, kNotImpl, nullptr,
                 {{"DEBUG", "SSPR Credential is not available on CPUS_CREDUI scenario, "
                            "SetUsageScenario was forced to return E_NOTIMPL"}},
                 {}},
        GateCase{"CredUiEnumerateAdminsOnWindows8", kUac, "6.2.9200", "scenario credui 0x100\n",
                 Registered::Nothing, "S_OK", nullptr, {}, {}},
        GateCase{"CredUiTargetCredentials", kUac, "10.0.19045", "scenario credui 0x80000\n",
                 Registered::Nothing, "S_OK", nullptr, {}, {}},
        GateCase{"CredUiBothFlags", kUac, "10.0.19045", "scenario credui 0x80100\n",
                 Registered::Nothing, "S_OK", nullptr, {}, {}},
        // The manager is made and, never started, opens nothing: the run still ends clean.
        GateCase{"SmartCardsEnabled", R"(, "smartcard_authentication_enabled": true)",
                 "10.0.19045", "scenario logon\n", Registered::Nothing, "S_OK", nullptr, {},
                 {"Smart card authentication is disabled by configuration.",
                  "Unable to start smart card manager, smart card login will not be avaiable: "}},
        GateCase{"Plap", "", "10.0.19045", "scenario plap\n", Registered::Nothing, kInvalidArg,
                 nullptr,
                 {{"DEBUG",
                   "Usage scenario 5 is not supported, SetUsageScenario returns E_INVALIDARG"}},
                 {}},
        GateCase{"InvalidScenario", "", "10.0.19045", "scenario 0\n", Registered::Nothing,
                 kInvalidArg, nullptr,
                 {{"DEBUG",
                   "Usage scenario 0 is not supported, SetUsageScenario returns E_INVALIDARG"}},
                 {}},
        GateCase{"UnnamedScenario", "", "10.0.19045", "scenario 9\n", Registered::Nothing,
                 kInvalidArg, nullptr,
                 {{"DEBUG",
                   "Usage scenario 9 is not supported, SetUsageScenario returns E_INVALIDARG"}},
                 {}}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// ---- The filter step ----------------------------------------------------------------------------

const char* const kAllRefused = "S_OK: TRUE, FALSE, FALSE, FALSE, FALSE";
// Five values stand beside "4 of 4 other providers" in the log, because the product's own provider
// has the first value but is left out of the count.
const char* const kAllAllowed = "S_OK: TRUE, TRUE, TRUE, TRUE, TRUE";
// Mixed start values that a filter which returns early leaves as they are.
const char* const kMixedStart = "scenario credui 0x100\nfilter-start TRUE FALSE 7 FALSE TRUE\n";
// The 7 shows that the array was left alone: a filter that rewrote each entry, even with an
// equivalent truth value, would turn it into TRUE.
const char* const kMixed = "S_OK: TRUE, FALSE, 7, FALSE, TRUE";

// Each row registers providers, so each has a filter step with an answer to compare.
// CredUiEnumerateAdminsIsFiltered starts from the same mixed values as the rows the filter passes
// over, but ends in TRUE, FALSE, FALSE, FALSE, FALSE: the 7 and the last TRUE are overwritten.
// This pair tells a filter that decided from one that returned early. The answer of
// SetUsageScenario is checked beside it, since a scenario the provider declines can still keep
// every other provider, as in NativePasswordChangeKeepsEveryone.
INSTANTIATE_TEST_SUITE_P(
    Filter, ProviderGate,
    ::testing::Values(
        // Only the product's provider stays; it is neither counted nor logged.
        GateCase{"EmptyAllowList", "", "10.0.19045", "scenario logon\n", Registered::Providers,
                 "S_OK", kAllRefused,
                 {{"XTRCE", kP1Refused},
                  {"XTRCE", kP2Refused},
                  {"XTRCE", kP3Refused},
                  {"XTRCE", kLRefused},
                  {"DEBUG", "Filter(scenario=logon, dwFlags=0x0): 0 of 4 other providers "
                            "allowed: "}},
                 {}},
        GateCase{"AllowListInOtherLetterCase",
                 R"(, "alternate_providers": ["{a7e1c3d2-1b4f-4c6a-9e2d-7f3b5a1c0d11}",)"
                 R"( "{C9D8E7F6-3B5D-4F7B-9D3F-5B7D9F1B3C33}"])",
                 "10.0.19045", "scenario logon\n", Registered::Providers, "S_OK",
                 "S_OK: TRUE, TRUE, FALSE, TRUE, FALSE",
                 {{"XTRCE", kP2Refused},
                  {"XTRCE", kLRefused},
                  {"DEBUG", "Filter(scenario=logon, dwFlags=0x0): 2 of 4 other providers "
                            "allowed: Password Provider, Fingerprint Provider"}},
                 {kP1Refused, kP3Refused}},
        // Unlisted providers by access level, scenario and change-password mode; the listed P1
        // stays in every row.
        GateCase{"NativePasswordChangeKeepsEveryone",
                 R"(, "alternate_providers": ["{A7E1C3D2-1B4F-4C6A-9E2D-7F3B5A1C0D11}"])",
                 "10.0.19045", "scenario change-password\n", Registered::Providers, kNotImpl,
                 kAllAllowed,
                 {{"DEBUG", "Filter(scenario=change-password, dwFlags=0x0): 4 of 4 other "
                            "providers allowed: Password Provider, Smartcard Provider, "
                            "Fingerprint Provider, VPN PLAP"}},
                 {}},
        GateCase{"BuiltInPasswordChangeHidesUnlisted",
                 R"(, "change_password_mode": "built_in",)"
                 R"( "alternate_providers": ["{A7E1C3D2-1B4F-4C6A-9E2D-7F3B5A1C0D11}"])",
                 "10.0.19045", "scenario change-password\n", Registered::Providers, "S_OK",
                 "S_OK: TRUE, TRUE, FALSE, FALSE, FALSE", {}, {}},
        GateCase{"PasswordResetOnlyKeepsEveryoneAtLogon",
                 R"(, "access_level": 4, "idm_sspr_url": "https://s.test/",)"
                 R"( "alternate_providers": ["{A7E1C3D2-1B4F-4C6A-9E2D-7F3B5A1C0D11}"])",
                 "10.0.19045", "scenario logon\n", Registered::Providers, "S_OK", kAllAllowed, {},
                 {}},
        GateCase{"PasswordResetOnlyKeepsEveryoneAtUnlock",
                 R"(, "access_level": 4, "idm_sspr_url": "https://s.test/",)"
                 R"( "alternate_providers": ["{A7E1C3D2-1B4F-4C6A-9E2D-7F3B5A1C0D11}"])",
                 "10.0.19045", "scenario unlock\n", Registered::Providers, "S_OK", kAllAllowed, {},
                 {}},
        GateCase{"PasswordResetOnlyWithResetPageHidesUnlisted",
                 R"(, "access_level": 4, "idm_sspr_url": "https://s.test/",)"
                 R"( "change_password_mode": "idm_sspr",)"
                 R"( "alternate_providers": ["{A7E1C3D2-1B4F-4C6A-9E2D-7F3B5A1C0D11}"])",
                 "10.0.19045", "scenario change-password\n", Registered::Providers, "S_OK",
                 "S_OK: TRUE, TRUE, FALSE, FALSE, FALSE", {}, {}},
        GateCase{"PasswordResetOnlyWithNativeChangeKeepsEveryone",
                 R"(, "access_level": 4, "idm_sspr_url": "https://s.test/",)"
                 R"( "alternate_providers": ["{A7E1C3D2-1B4F-4C6A-9E2D-7F3B5A1C0D11}"])",
                 "10.0.19045", "scenario change-password\n", Registered::Providers, kNotImpl,
                 kAllAllowed, {}, {}},
        // Scenarios the filter leaves alone: rgbAllow as LogonUI passed it.
        GateCase{"CredUiDisabledFiltersNobody", "", "10.0.19045", kMixedStart,
                 Registered::Providers, kNotImpl, kMixed,
                 {{"DEBUG", "CPUS_CREDUI is disabled by configuration"}}, {}},
        GateCase{"CredUiOnWindows7FiltersNobody", kUac, "6.1.7601", kMixedStart,
                 Registered::Providers, kNotImpl, kMixed,
                 {{"DEBUG", "CPUS_CREDUI scenario on Windows 7, we are not going to filter any "
                            "credential provider"}},
                 {}},
        GateCase{"CredUiWithoutHandledFlagsFiltersNobody", kUac, "10.0.19045",
                 "scenario credui 0\nfilter-start TRUE FALSE 7 FALSE TRUE\n",
                 Registered::Providers, kNotImpl, kMixed,
                 {{"DEBUG", "CPUS_CREDUI scenario does only implement CREDUIWIN_ENUMERATE_ADMINS "
                            "and CREDUI_FLAGS_USERNAME_TARGET_CREDENTIALS flags, we are not going "
                            "to filter any credential provider"}},
                 {}},
        GateCase{"PlapFiltersNobody", "", "10.0.19045",
                 "scenario plap\nfilter-start TRUE FALSE 7 FALSE TRUE\n", Registered::Providers,
                 kInvalidArg, kMixed,
                 {{"DEBUG", "Filter(scenario=plap [5], dwFlags=0x0): scenario not handled, no "
                            "provider filtered"}},
                 {}},
        GateCase{"InvalidScenarioFiltersNobody", "", "10.0.19045",
                 "scenario 0\nfilter-start TRUE FALSE 7 FALSE TRUE\n", Registered::Providers,
                 kInvalidArg, kMixed,
                 {{"DEBUG", "Filter(scenario=unknown [0], dwFlags=0x0): scenario not handled, no "
                            "provider filtered"}},
                 {}},
        GateCase{"CredUiEnumerateAdminsIsFiltered", kUac, "10.0.19045", kMixedStart,
                 Registered::Providers, "S_OK", kAllRefused,
                 {{"XTRCE", kP2Refused},
                  {"DEBUG", "Filter(scenario=credui, dwFlags=0x100): 0 of 4 other providers "
                            "allowed: "}},
                 {}},
        // The registered PLAPs join the allow-list when asked for.
        GateCase{"PlapsAddedAutomatically", R"(, "auto_add_plaps": true)", "10.0.19045",
                 "scenario logon\n", Registered::Providers, "S_OK",
                 "S_OK: TRUE, FALSE, FALSE, FALSE, TRUE",
                 {{"TRACE", "Trying to add PLAPs automatically."},
                  {"DEBUG", "Filter(scenario=logon, dwFlags=0x0): 1 of 4 other providers "
                            "allowed: VPN PLAP"}},
                 {kLRefused}},
        GateCase{"PlapKeyMissingLeavesTheConfiguredList",
                 R"(, "auto_add_plaps": true,)"
                 R"( "alternate_providers": ["{B2C4E6F8-2A4C-4E6A-8C2E-4A6C8E0A2B22}"])",
                 "10.0.19045", "scenario logon\n", Registered::NoPlapKey, "S_OK",
                 "S_OK: TRUE, FALSE, TRUE, FALSE, FALSE",
                 {{"TRACE", "Trying to add PLAPs automatically."},
                  {"ERROR", "There was an error trying to get PLAP Providers from the registry."},
                  {"XTRCE", kLRefused},
                  {"DEBUG", "Filter(scenario=logon, dwFlags=0x0): 1 of 4 other providers "
                            "allowed: Smartcard Provider"}},
                 {}},
        GateCase{"NoProvidersRegistered", "", "10.0.19045", "scenario logon\n",
                 Registered::EmptyKey, "S_OK", "S_OK",
                 {{"DEBUG", "Filter(scenario=logon, dwFlags=0x0): 0 of 0 other providers "
                            "allowed: "}},
                 {}}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// The manager's creation fails in a test build of the module: the scenario is still accepted.
TEST_F(ProviderGate, ManagerThatCannotBeMadeLeavesSmartCardsOut)
{
    // The two faults differ in what reaches the log. "standard" has a reason to tell and writes it
    // at TRACE before the warning; "other" leaves the warning alone.
    const struct {
        const char* fault;
        // The first difference from GateCase::lines is that the order counts. The second is that
        // the size is used below to work out how many reason lines there must be.
        std::vector<LogLine> lines;  // in this order
    } faults[] = {
        {"standard",
         {{"TRACE", "Unable to start smart card manager: the smart-card service is not running"},
          {"WARN", "Unable to start smart card manager, smart card login will not be "
                   "avaiable: "}}},
        {"other",
         {{"WARN", "Unable to start smart card manager, smart card login will not be "
                   "avaiable: "}}},
    };
    // The name and the expected answers in this case are not read, because runCase uses just the
    // input fields and the checks stand in the loop.
    const GateCase c{"", R"(, "smartcard_authentication_enabled": true)", "10.0.19045",
                     "scenario logon\n", Registered::Nothing, "S_OK", nullptr, {}, {}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.fault);
        // The module option replaces the module under test for this run, and the fault is chosen
        // through the child's environment, so each fault needs a process of its own.
        const ProgramRun result = runCase(c, {"--module", QV_FAILING_MANAGER_MODULE},
                                          {{"QVTEST_MANAGER_FAULT", fault.fault}});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        // An optional without a value is unequal to "S_OK", so a session that stops before the
        // call fails here too.
        EXPECT_EQ(answerOf(section(result.out, "Calls"), "provider.SetUsageScenario"), "S_OK");
        const auto log = moduleLog();
        auto next = log.begin();
        for (const LogLine& line : fault.lines) {
            // The search resumes at the previous hit, not at the start of the log, which enforces
            // the order while allowing other lines in between. As the hit itself is searched
            // again, the texts in one list have to differ.
            next = std::find(next, log.end(), line);
            ASSERT_NE(next, log.end()) << line;
        }
        // The colon after "manager" sets the reason line apart from the warning, which has a comma
        // at that place and is therefore not counted.
        const auto traced = std::count_if(log.begin(), log.end(), [](const LogLine& line) {
            return line.text.starts_with("Unable to start smart card manager: ");
        });
        // One entry of each list is the warning, so the rest are reason lines: 2 - 1 = 1 for
        // "standard" and 1 - 1 = 0 for "other". The zero proves that no reason is written when
        // there is none to give.
        EXPECT_EQ(traced, fault.lines.size() - 1);
    }
}

// A provider the filter hides is not created: the session stops before the provider.
TEST_F(ProviderGate, StartValuesOfTheProductStayWhenTheFilterLeavesThemAndHideIt)
{
    // The filter passes over the plap scenario, so the start value survives it. The single FALSE
    // belongs to the first registered provider, which is the product's own.
    const GateCase c{"", "", "10.0.19045", "scenario plap\nfilter-start FALSE\n",
                     Registered::Providers, nullptr, nullptr, {}, {}};
    const ProgramRun result = runCase(c);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // This text comes from the host's report and keeps the CLSID in upper case as it was
    // registered, unlike the module's log lines.
    EXPECT_TRUE(contains(section(result.out, "Filter"),
                         "  {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15} \"QuorvaneLogin\": hidden\n"));
    EXPECT_TRUE(contains(result.out, "== No tiles: the filter hid the provider"));
    // The plap scenario would otherwise be answered with E_INVALIDARG, as the Plap row shows. The
    // missing call proves that the session ended because of the filter and not because of that
    // answer.
    EXPECT_FALSE(answerOf(section(result.out, "Calls"), "provider.SetUsageScenario"));
}

}  // namespace
