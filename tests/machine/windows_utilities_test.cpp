// The Windows utilities of the credential-provider layer over the simulated machine. Each test
// runs in a process of its own under CTest, so the provider-name map, read once per process, is
// read from the registry each test sets up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "machine/windows/utilities.h"
#include "platform/advapi32.h"
#include "platform/credentialprovider.h"
#include "platform/ntsecapi.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/sim/registry.h"
#include "platform/sim/system_info.h"
#include "runtime/exceptions.h"
#include "tests/support/sim_printers.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::LogLine;

using WindowsUtilities = qvtest::SimulatedMachineTest;

// The three values stress different parts of the formatting: A mixes digits and letters, B has
// leading zeros in its fields and bytes, and C has every bit set.
const GUID kProviderA = {0x5C2E8A41, 0x7B93, 0x4F06, {0xA1, 0xD8, 0x3E, 0x6F, 0x92, 0xB0, 0x7C, 0x15}};
const GUID kProviderB = {0x0A1B2C3D, 0x0004, 0x0E5F, {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}};
const GUID kProviderC = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Builds the registry path of a provider's subkey from the same GuidToString the tests check, so
// the subkey is lower case unless `upperCase` is set. The tests mix the two spellings to show that
// a lookup does not depend on how the key was written.
std::string providerKey(const char* key, const GUID& clsid, bool upperCase = false)
{
    std::string name = kestrov::util::GuidToString(clsid);
    // Only the hex letters a to f change; braces, hyphens and digits pass through toupper as they
    // are.
    if (upperCase) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    return std::string(key) + "\\" + name;
}

// The lines logged while `body` ran, their texts without the indentation of the traced scopes.
template <typename F>
std::vector<LogLine> loggedLines(F&& body)
{
    return qvtest::unindented(qvtest::logged(std::forward<F>(body)));
}

// Keeps the ERROR lines in the order they were logged, so a test can count them without being
// disturbed by the DEBUG lines of the scope tracer.
std::vector<LogLine> errorLines(const std::vector<LogLine>& lines)
{
    std::vector<LogLine> errors;
    for (const LogLine& line : lines)
        if (line.level == "ERROR") errors.push_back(line);
    return errors;
}

// ---- Texts of GUIDs and interfaces --------------------------------------------------------------

TEST(GuidText, BracesAndLowerCaseHexInGroupsOf8_4_4_4_12)
{
    EXPECT_EQ(kestrov::util::GuidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
    // 38 is 32 hex digits, 4 hyphens and 2 braces; no terminator is counted in the string.
    EXPECT_EQ(kestrov::util::GuidToString(GUID_NULL).size(), 38u);
    // The last two groups both come from the eight-byte array: A1 D8 gives "a1d8", and the other
    // six bytes give "3e6f92b07c15".
    EXPECT_EQ(kestrov::util::GuidToString(kProviderA), "{5c2e8a41-7b93-4f06-a1d8-3e6f92b07c15}");
    // Every field keeps its leading zeros.
    EXPECT_EQ(kestrov::util::GuidToString(kProviderB), "{0a1b2c3d-0004-0e5f-0001-abcdef010203}");
    // A byte of 0xFF widened with its sign would print as "ffffffff" instead of "ff", which this
    // value would reveal in any field.
    EXPECT_EQ(kestrov::util::GuidToString(kProviderC), "{ffffffff-ffff-ffff-ffff-ffffffffffff}");
}

TEST(InterfaceNames, EveryInterfaceOfTheTableByItsId)
{
    // The rows hold references to the interface ids, so the lookup is given the very constants the
    // platform headers declare.
    const struct {
        const IID& iid;
        const char* name;
    } table[] = {
        {IID_IUnknown, "IUnknown"},
        {IID_ICredentialProvider, "ICredentialProvider"},
        {IID_ICredentialProviderCredential, "ICredentialProviderCredential"},
        {IID_ICredentialProviderCredential2, "ICredentialProviderCredential2"},
        {IID_ICredentialProviderCredentialEvents, "ICredentialProviderCredentialEvents"},
        {IID_ICredentialProviderCredentialEvents2, "ICredentialProviderCredentialEvents2"},
        {IID_ICredentialProviderCredentialWithFieldOptions,
         "ICredentialProviderCredentialWithFieldOptions"},
        {IID_ICredentialProviderEvents, "ICredentialProviderEvents"},
        {IID_ICredentialProviderFilter, "ICredentialProviderFilter"},
        {IID_ICredentialProviderSetUserArray, "ICredentialProviderSetUserArray"},
        {IID_ICredentialProviderUser, "ICredentialProviderUser"},
        {IID_ICredentialProviderUserArray, "ICredentialProviderUserArray"},
        {IID_IConnectableCredentialProviderCredential, "IConnectableCredentialProviderCredential"},
        {IID_IClassFactory, "IClassFactory"},
        {IID_IClassFactory2, "IClassFactory2"},
    };
    for (const auto& row : table) EXPECT_EQ(kestrov::util::GetInterfaceName(row.iid), row.name);
    // Three kinds of id outside the table: the null id, a real interface that has no row, and a
    // provider's class id. Each gets the same fixed text rather than an empty string or an
    // exception.
    for (const IID* unknown : {&GUID_NULL, &IID_IQueryContinueWithStatus, &kProviderA})
        EXPECT_EQ(kestrov::util::GetInterfaceName(*unknown), "*** UNKNOWN ***");
}

// ---- Provider names -----------------------------------------------------------------------------

TEST_F(WindowsUtilities, ProviderMapKeysAreLowerCaseAndUnreadableNamesAreLeftOut)
{
    // The empty value name addresses the key's default value, which is where a provider's display
    // name is read from. This subkey is written in upper case, while the map below is expected to
    // hold it in lower case.
    qvsim::setRegistryString(providerKey(qvsim::CREDENTIAL_PROVIDERS_KEY, kProviderA, true), "",
                             "Provider A");
    // A number where a string is expected makes reading this one name fail. Provider C is still
    // expected in the map, so one bad entry must not end the enumeration.
    qvsim::setRegistryDword(providerKey(qvsim::CREDENTIAL_PROVIDERS_KEY, kProviderB), "", 7);
    qvsim::setRegistryString(providerKey(qvsim::CREDENTIAL_PROVIDERS_KEY, kProviderC), "",
                             "Provider C");

    // Declared outside the lambda because loggedLines returns the log, not the result of the call.
    std::map<std::string, std::string> providers;
    const auto lines = loggedLines([&] {
        providers = kestrov::util::GetCredentialProvidersMapByRegistryPath(
            qvsim::CREDENTIAL_PROVIDERS_KEY);
    });
    // Comparing the whole map also proves that provider B is absent, not merely that A and C are
    // present.
    EXPECT_EQ(providers, (std::map<std::string, std::string>{
                             {"{5c2e8a41-7b93-4f06-a1d8-3e6f92b07c15}", "Provider A"},
                             {"{ffffffff-ffff-ffff-ffff-ffffffffffff}", "Provider C"}}));
    const std::string trace =
        std::string("> kestrov::util::GetCredentialProvidersMapByRegistryPath(registry_path=") +
        qvsim::CREDENTIAL_PROVIDERS_KEY + ")";
    // The trace line is searched for rather than expected at a fixed position, since other lines
    // may be logged around it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"DEBUG", trace}), lines.end());
    const auto errors = errorLines(lines);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches at the start only, so this is a prefix test; the error's own
    // wording after "Error: " is left open.
    EXPECT_EQ(errors[0].text.rfind("Could not get the name of the credential provider with GUID "
                                   "{0a1b2c3d-0004-0e5f-0001-abcdef010203}. Error: ",
                                   0),
              0u)
        << errors[0].text;
}

TEST_F(WindowsUtilities, ProviderMapOfAMissingKeyIsEmpty)
{
    // Starts with an entry so that an empty map afterwards can only come from the call's result.
    std::map<std::string, std::string> providers{{"x", "y"}};
    const auto lines = loggedLines([&] {
        providers = kestrov::util::GetCredentialProvidersMapByRegistryPath(
            qvsim::PLAP_PROVIDERS_KEY);
    });
    EXPECT_TRUE(providers.empty());
    const auto errors = errorLines(lines);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.rfind("Could not get credentials providers. Error: ", 0), 0u)
        << errors[0].text;
}

// Provider A is registered under both keys, in lower case under the first and in upper case under
// the second. The two count as the same provider only because map keys are lower-cased, and the
// name from the credential providers key is the one kept.
TEST_F(WindowsUtilities, ProviderNamesComeFromBothKeysTheFirstWinning)
{
    qvsim::setRegistryString(providerKey(qvsim::CREDENTIAL_PROVIDERS_KEY, kProviderA), "",
                             "Credential provider A");
    qvsim::setRegistryString(providerKey(qvsim::PLAP_PROVIDERS_KEY, kProviderA, true), "",
                             "PLAP provider A");
    qvsim::setRegistryString(providerKey(qvsim::PLAP_PROVIDERS_KEY, kProviderB), "",
                             "PLAP provider B");

    // The first lookup fills the map, so all registry values it should see must be set before this
    // line. B is found through the second key alone, and C, under neither key, gets the fallback
    // text.
    EXPECT_EQ(kestrov::util::GetCredentialProviderName(kProviderA), "Credential provider A");
    EXPECT_EQ(kestrov::util::GetCredentialProviderName(kProviderB), "PLAP provider B");
    EXPECT_EQ(kestrov::util::GetCredentialProviderName(kProviderC), "Unknown name");

    // Read once: later changes are not seen.
    qvsim::setRegistryString(providerKey(qvsim::CREDENTIAL_PROVIDERS_KEY, kProviderC), "", "C");
    // After this, B's name exists only in the map already read, and C's only in the registry. The
    // lookups below therefore tell a cached answer from a fresh read in both directions.
    qvsim::deleteRegistryKey(qvsim::PLAP_PROVIDERS_KEY);
    EXPECT_EQ(kestrov::util::GetCredentialProviderName(kProviderC), "Unknown name");
    EXPECT_EQ(kestrov::util::GetCredentialProviderName(kProviderB), "PLAP provider B");
}

// ---- NTSTATUS texts -----------------------------------------------------------------------------

TEST_F(WindowsUtilities, NtStatusTextsComeWithTheirLineEnd)
{
    // Taken as a baseline instead of assuming zero, so the check at the end measures only what
    // these calls leave behind.
    const std::size_t localBlocks = qvsim::liveLocalMemoryBlocks();
    EXPECT_EQ(kestrov::util::NtStatusToString(static_cast<NTSTATUS>(0xC000006Du)),
              "The user name or password is incorrect.\r\n");
    EXPECT_EQ(kestrov::util::NtStatusToString(STATUS_ACCESS_DENIED), "Access is denied.\r\n");
    // A status code without a message gives an empty string, not an exception or a placeholder.
    EXPECT_EQ(kestrov::util::NtStatusToString(static_cast<NTSTATUS>(0xC0FFEE00u)), "");
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), localBlocks);
    EXPECT_EQ(qvsim::loadedLibraryHandles(), 0u);
}

TEST_F(WindowsUtilities, NtStatusTextIsEmptyWithoutTheNtLayerOrItsMessage)
{
    qvsim::setLibraryPresent("ntdll", false);
    EXPECT_EQ(kestrov::util::NtStatusToString(STATUS_ACCESS_DENIED), "");
    // Brings the library back so that the next empty answer can come only from the failing
    // FormatMessageW.
    qvsim::setLibraryPresent("ntdll", true);
    qvsim::injectFailure("FormatMessageW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(kestrov::util::NtStatusToString(STATUS_ACCESS_DENIED), "");
    // The library handle must be released on the failing path as well, not only after a text was
    // found.
    EXPECT_EQ(qvsim::loadedLibraryHandles(), 0u);
}

// ---- Azure AD logon cache -----------------------------------------------------------------------

constexpr const char* kSid = "S-1-12-1-1111-2222-3333-4444";

// Gives paths such as LOGON_CACHE_KEY\second\Sid2Name\<sid>: the cache first, then the kind of
// index, then the name looked up in it.
std::string cacheKey(const char* cache, const char* kind, const char* name)
{
    return std::string(qvsim::LOGON_CACHE_KEY) + "\\" + cache + "\\" + kind + "\\" + name;
}

// The SID index and the SAM-name index hold different answers for jane, so the returned address
// shows which index was used. The SID match wins; the SAM name serves when the SID is empty or
// unknown.
TEST_F(WindowsUtilities, AzureNameBySidThenBySamNameInEveryCache)
{
    // The first cache has no Sid2Name subkey at all, so finding kSid requires the search to carry
    // on to the second cache.
    qvsim::createRegistryKey(std::string(qvsim::LOGON_CACHE_KEY) + "\\first");
    qvsim::setRegistryString(cacheKey("second", "Sid2Name", kSid), "IdentityName",
                             "jane@example.net");
    qvsim::setRegistryString(cacheKey("second", "SAM_Name", "jane"), "IdentityName",
                             "by-sam@example.net");
    qvsim::setRegistryString(cacheKey("first", "SAM_Name", "john"), "IdentityName",
                             "john@example.net");

    EXPECT_EQ(kestrov::util::GetUserAzureUPNFromRegistry(kSid, "jane"), "jane@example.net");
    EXPECT_EQ(kestrov::util::GetUserAzureUPNFromRegistry("", "jane"), "by-sam@example.net");
    EXPECT_EQ(kestrov::util::GetUserAzureUPNFromRegistry("S-1-5-21-1", "john"),
              "john@example.net");

    // With an unknown SID and no SAM name to fall back on, the result is empty and each cache logs
    // one miss. The exact vector below also fixes the order in which the caches are visited.
    const auto lines =
        loggedLines([] { EXPECT_EQ(kestrov::util::GetUserAzureUPNFromRegistry("S-9", ""), ""); });
    std::vector<std::string> misses;
    for (const LogLine& line : lines)
        if (line.text.starts_with("User sid from key ")) misses.push_back(line.text);
    EXPECT_EQ(misses, (std::vector<std::string>{
                          "User sid from key " + cacheKey("first", "Sid2Name", "S-9") + " not found",
                          "User sid from key " + cacheKey("second", "Sid2Name", "S-9") +
                              " not found"}));
}

// No cache is set up here. Two empty names still give an empty answer, but a SID makes the call
// look for the cache key, and its absence surfaces as nc::NotFound, which callers must be ready
// for.
TEST_F(WindowsUtilities, AzureNameNeedsTheCacheOnlyWhenAskedForAName)
{
    EXPECT_EQ(kestrov::util::GetUserAzureUPNFromRegistry("", ""), "");
    EXPECT_THROW(kestrov::util::GetUserAzureUPNFromRegistry(kSid, ""), nc::NotFound);
}

// ---- Logon policy -------------------------------------------------------------------------------

TEST_F(WindowsUtilities, DontDisplayLastUserName)
{
    // `present` separates a value of 0 from no value at all: both answer false, but only the
    // missing one logs an error.
    struct Case {
        const char* name;
        bool present;
        std::uint32_t value;
        bool expected;
        std::size_t errorLines;
    };
    for (const Case& c : {Case{"a new machine's 0", true, 0, false, 0}, Case{"1", true, 1, true, 0},
                          Case{"any other value", true, 2, true, 0},
                          Case{"missing", false, 0, false, 1}}) {
        SCOPED_TRACE(c.name);
        if (c.present)
            qvsim::setRegistryDword(qvsim::SYSTEM_POLICIES_KEY, "DontDisplayLastUserName", c.value);
        else
            qvsim::deleteRegistryValue(qvsim::SYSTEM_POLICIES_KEY, "DontDisplayLastUserName");
        // Starts as the opposite of the expected answer, so a call that never assigned it would
        // fail the check.
        bool enabled = !c.expected;
        const auto errors =
            errorLines(loggedLines([&] { enabled = kestrov::util::IsDontDisplayLastUserNameEnabled(); }));
        EXPECT_EQ(enabled, c.expected);
        // ASSERT rather than EXPECT, because errors[0] is read below and would be out of range on
        // an empty list.
        ASSERT_EQ(errors.size(), c.errorLines);
        if (c.errorLines != 0) {
            // The failed read is caught inside the function and logged, so the caller sees false
            // rather than an exception.
            EXPECT_TRUE(errors[0].text.starts_with("Exception caught: (")) << errors[0].text;
        }
    }
}

// ---- Version tests ------------------------------------------------------------------------------

TEST_F(WindowsUtilities, VersionTests)
{
    struct Case {
        std::uint32_t major, minor;
        bool windows8, windows10;
    };
    // The rows sit on both sides of the two limits, 6.2 for Windows 8 and 10.0 for Windows 10. 6.3
    // is above the first and still below the second; 10.0 passes the first on its major number
    // although its minor number 0 is less than 2.
    for (const Case& c : {Case{10, 0, true, true}, Case{6, 1, false, false},
                          Case{6, 2, true, false}, Case{6, 3, true, false}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        qvsim::OsVersionRecord record;
        record.majorVersion = c.major;
        record.minorVersion = c.minor;
        qvsim::setOsVersionRecord(record);
        EXPECT_EQ(kestrov::util::IsWindows8OrGreater(), c.windows8);
        EXPECT_EQ(kestrov::util::IsLowerThanWindows8(), !c.windows8);
        EXPECT_EQ(kestrov::util::IsWindows10OrGreater(), c.windows10);
        EXPECT_EQ(kestrov::util::IsLowerThanWindows10(), !c.windows10);
        // 6.1 is the lowest version in the table, so this holds for every row, by equality in the
        // row 6.1 itself.
        EXPECT_TRUE(kestrov::util::IsWindowsVersionOrGreater(6, 1, 0));
        // Same major and minor number with a service pack one above the record's: equality in the
        // first two numbers must not be enough, the third has to be compared too.
        EXPECT_FALSE(kestrov::util::IsWindowsVersionOrGreater(c.major, c.minor, 1));
    }
}

// ---- Event log ----------------------------------------------------------------------------------

TEST_F(WindowsUtilities, EventLogEntriesAreSuccessEventsWithTheTextAlone)
{
    // The line break and the non-ASCII letter check that the text arrives as one string, neither
    // split at the newline nor damaged in the conversion to the wide-character call.
    kestrov::util::WriteEventLog("Exception caught: (1137) first\nsecond \u00e9");
    EXPECT_EQ(qvsim::eventLog(),
              (std::vector<qvsim::EventLogEntry>{{"VelkoraForWindows", EVENTLOG_SUCCESS, 0, 0, "",
                                                  {"Exception caught: (1137) first\nsecond \u00e9"},
                                                  {}}}));
    EXPECT_EQ(qvsim::openEventSources(), 0u);
}

// The two failures strike at different stages. When registering fails there is no source to close;
// when reporting fails the source is already open and must still be closed. Neither may throw,
// since the calls stand here unguarded.
TEST_F(WindowsUtilities, EventLogFailuresAreSilentAndCloseTheSource)
{
    qvsim::injectFailure("RegisterEventSourceW", ERROR_ACCESS_DENIED);
    kestrov::util::WriteEventLog("lost");
    qvsim::injectFailure("ReportEventW", ERROR_NOT_ENOUGH_MEMORY);
    kestrov::util::WriteEventLog("lost too");
    EXPECT_TRUE(qvsim::eventLog().empty());
    EXPECT_EQ(qvsim::openEventSources(), 0u);
}

}  // namespace
