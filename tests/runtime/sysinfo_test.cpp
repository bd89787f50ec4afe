// The system information over the simulated machine: computer name, operating-system version,
// uptime, last logged-on user, locale, time zone and the product text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "platform/sim/system_info.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/sysinfo.h"
#include "tests/runtime/sysinfo_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using qvtest::expectThrows;
using qvtest::logged;
using qvtest::SysinfoTest;

constexpr const char* kLogonUI =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";

// ---- Computer name ------------------------------------------------------------------------------

TEST_F(SysinfoTest, TheComputerNameIsTheNetbiosName)
{
    // The second name has 15 characters, the longest a NetBIOS name can be. The expected value is
    // the name the simulated machine reports, not the text passed in.
    for (const char* name : {"ws-0815", "ABCDEFGHIJKLMNO"}) {
        qvsim::setComputerName(name);
        EXPECT_EQ(sysinfo::GetLocalComputerName(), qvsim::computerName());
    }
    // The last name of the loop is still set; comparing it with a literal ties the result to a
    // fixed text as well.
    EXPECT_EQ(sysinfo::GetLocalComputerName(), "ABCDEFGHIJKLMNO");
}

TEST_F(SysinfoTest, AFailingComputerNameThrowsTheSystemError)
{
    // Access denied is system error 5, so the exception carries 4096 + 5 = 4101, the number that
    // also ends the logged line.
    qvsim::injectFailure("GetComputerNameA", ERROR_ACCESS_DENIED);
    const auto lines = logged([] {
        expectThrows<nc::Exception>(
            [] { sysinfo::GetLocalComputerName(); },
            "sysinfo::GetLocalComputerName: Error calling GetComputerNameA", 4096 + 5);
    });
    // The whole list is compared, so a second DEBUG line would fail the test. The line is there at
    // all because the fixture logs at DEBUG.
    EXPECT_EQ(textsAt(lines, "DEBUG"),
              std::vector<std::string>{"Exception: sysinfo::GetLocalComputerName: Error calling "
                                       "GetComputerNameA, error: 4101"});
}

// ---- Operating-system version -------------------------------------------------------------------

TEST_F(SysinfoTest, ANewMachineIsA64BitWindows10Pro)
{
    // Other tests build on these defaults, among them the one that deletes the registry's version
    // numbers and expects the same text.
    EXPECT_EQ(sysinfo::GetOSVersion(), "Windows 10 Pro x64 10.0.19045");
    const RTL_OSVERSIONINFOEXW info = sysinfo::GetOSVersionInfo();
    EXPECT_EQ(info.dwOSVersionInfoSize, sizeof(RTL_OSVERSIONINFOEXW));
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
}

TEST_F(SysinfoTest, TheVersionTextJoinsTheRegistryNamesWithTheVersionRecord)
{
    // "10" becomes "11" only when the major version is 10, the build is above 22000 and the
    // product type is 1. Build 22001 is renamed and 22000 is not. The replacement covers every
    // "10" in the name, which is why "LTSC 2010" comes out as "LTSC 2011".
    const struct {
        const char* productName;
        // These numbers go into the version record and end the text as major.minor.build; the
        // product name and the architecture come from the registry.
        std::uint32_t major, minor, build;
        // 1 is a workstation, 2 a domain controller and 3 a server.
        std::uint8_t productType;
        // The comparison respects case: "AMD64" gives x64, while "amd64" gives x86 like any other
        // value.
        const char* architecture;
        const char* expected;
    } cases[] = {
        // Windows 11 keeps "10" in its registry name; its workstations have builds after 22000.
        {"Windows 10 Enterprise", 10, 0, 22631, 1, "AMD64", "Windows 11 Enterprise x64 10.0.22631"},
        {"Windows 10 Enterprise", 10, 0, 22001, 1, "AMD64", "Windows 11 Enterprise x64 10.0.22001"},
        {"Windows 10 Enterprise", 10, 0, 22000, 1, "AMD64", "Windows 10 Enterprise x64 10.0.22000"},
        {"Windows 10 Enterprise LTSC 2010", 10, 0, 26100, 1, "AMD64",
         "Windows 11 Enterprise LTSC 2011 x64 10.0.26100"},
        // Servers and domain controllers keep their names.
        {"Windows Server 2025 Datacenter", 10, 0, 26100, 3, "AMD64",
         "Windows Server 2025 Datacenter x64 10.0.26100"},
        {"Windows 10 Server", 10, 0, 26100, 3, "AMD64", "Windows 10 Server x64 10.0.26100"},
        {"Windows 10 Server", 10, 0, 26100, 2, "AMD64", "Windows 10 Server x64 10.0.26100"},
        {"Windows 10 Pro", 6, 3, 26100, 1, "AMD64", "Windows 10 Pro x64 6.3.26100"},
        // Only "AMD64" is x64.
        {"Windows 11 Pro", 10, 0, 26100, 1, "ARM64", "Windows 11 Pro x86 10.0.26100"},
        {"Windows 7 Professional", 6, 1, 7601, 1, "x86", "Windows 7 Professional x86 6.1.7601"},
        {"Windows 10 Pro", 10, 0, 19045, 1, "amd64", "Windows 10 Pro x86 10.0.19045"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        setWindowsVersion(c.productName, c.architecture);
        // A new record for each row, so that nothing carries over from the row before.
        qvsim::OsVersionRecord record;
        record.majorVersion = c.major;
        record.minorVersion = c.minor;
        record.buildNumber = c.build;
        record.productType = c.productType;
        qvsim::setOsVersionRecord(record);
        EXPECT_EQ(sysinfo::GetOSVersion(), c.expected);
    }
}

TEST_F(SysinfoTest, TheRegistryNumbersAreNotReadWhileTheVersionRecordIsThere)
{
    // The deletions are asserted, because a value left in place would let the test pass without
    // showing anything.
    for (const char* value :
         {"CurrentMajorVersionNumber", "CurrentMinorVersionNumber", "CurrentBuildNumber"})
        ASSERT_TRUE(qvsim::deleteRegistryValue(qvsim::WINDOWS_VERSION_KEY, value));
    EXPECT_EQ(sysinfo::GetOSVersion(), "Windows 10 Pro x64 10.0.19045");
}

TEST_F(SysinfoTest, MissingAndEmptyRegistryNamesThrow)
{
    const struct {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*setUp)();
        const char* message;
        // A missing value carries the system's "not found" error, 4096 + 2 = 4098. Empty values
        // and a missing key carry 1024, with no system error inside.
        std::int32_t code;
    } cases[] = {
        {"no product name",
         [] { qvsim::deleteRegistryValue(qvsim::WINDOWS_VERSION_KEY, "ProductName"); },
         "RegistryKey.getString: RegQueryValueEx(): Value \"ProductName\"", 4098},
        {"empty product name",
         [] { qvsim::setRegistryString(qvsim::WINDOWS_VERSION_KEY, "ProductName", ""); },
         "sysinfo::GetOSVersion: Error product_name is empty", 1024},
        {"no version key", [] { qvsim::deleteRegistryKey(qvsim::WINDOWS_VERSION_KEY); },
         "RegOpenKeyEx(): Key \"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\" does not "
         "exist: Item not found",
         1024},
        {"no architecture",
         [] { qvsim::deleteRegistryValue(qvsim::ENVIRONMENT_KEY, "PROCESSOR_ARCHITECTURE"); },
         "RegistryKey.getString: RegQueryValueEx(): Value \"PROCESSOR_ARCHITECTURE\"", 4098},
        {"empty architecture",
         [] { qvsim::setRegistryString(qvsim::ENVIRONMENT_KEY, "PROCESSOR_ARCHITECTURE", ""); },
         "sysinfo::GetOSVersion: Error processor_arch is empty!", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row damages the registry. Without the reset, the key deleted in one row would still
        // be gone in the next, and its error could hide the one that row expects.
        qvsim::reset();
        c.setUp();
        try {
            sysinfo::GetOSVersion();
            // Reached only when the call returns normally. An exception of a type unrelated to
            // nc::Exception passes the handler, and the test framework reports it as a failure.
            ADD_FAILURE() << "nothing thrown";
        } catch (const nc::Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.getCode(), c.code);
        }
    }
}

// ---- Uptime -------------------------------------------------------------------------------------

TEST_F(SysinfoTest, UptimeCountsWholeSeconds)
{
    // The division drops the remainder: 123,456,789 ms are 123,456 s, and 999 ms are 0. In the
    // last row the value fits a signed 64-bit number only after the division by 1000; converted
    // before it, the largest unsigned value would turn into -1 and give 0 seconds.
    const struct {
        std::uint64_t milliseconds;
        std::int64_t seconds;
    } cases[] = {
        {0, 0},
        {999, 0},
        {1000, 1},
        {123'456'789, 123'456},
        {std::numeric_limits<std::uint64_t>::max(), 18'446'744'073'709'551},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        qvsim::setUptime(c.milliseconds);
        EXPECT_EQ(sysinfo::GetUptimeSeconds(), c.seconds);
    }

    // The real uptime is not known in advance, so only its sign can be checked.
    qvsim::useRealUptime();
    EXPECT_GE(sysinfo::GetUptimeSeconds(), 0);
}

// ---- Last logged-on user ------------------------------------------------------------------------

TEST_F(SysinfoTest, TheLastLoggedOnUserIsEmptyWhenTheRegistryDoesNotSayIt)
{
    EXPECT_EQ(sysinfo::GetLastLoggedOnUser(), "");  // nobody has logged on to a new machine

    // The two escaped bytes are one UTF-8 letter, and they must come back unchanged. The escape
    // ends before the "r" because that is no hex digit.
    qvsim::setRegistryString(kLogonUI, "LastLoggedOnUser", "CORP\\j\xC3\xBCrgen");
    EXPECT_EQ(sysinfo::GetLastLoggedOnUser(), "CORP\\j\xC3\xBCrgen");

    // A key that cannot be read gives an empty text, not an exception as the version values do.
    qvsim::denyRegistryAccess(kLogonUI);
    EXPECT_EQ(sysinfo::GetLastLoggedOnUser(), "");
    // Access is opened again so that the next step meets the wrong value type and not the denied
    // key.
    qvsim::denyRegistryAccess(kLogonUI, false);

    // A number stored under the name counts as no user; it is not turned into the text "7".
    qvsim::setRegistryDword(kLogonUI, "LastLoggedOnUser", 7);
    EXPECT_EQ(sysinfo::GetLastLoggedOnUser(), "");
}

// ---- Locale -------------------------------------------------------------------------------------

TEST_F(SysinfoTest, TheLocaleNameIsTheSystemDefaultLocale)
{
    EXPECT_EQ(sysinfo::GetLocaleName(), "en-US");
    // 84 characters are the longest name that Windows allows for, as its limit of 85 includes the
    // terminating zero.
    for (const std::string& name : {std::string("de-CH"), std::string(84, 'x')}) {
        qvsim::setSystemLocale(name);
        EXPECT_EQ(sysinfo::GetLocaleName(), name);
    }

    // The failure ends in an empty text, whereas a failing computer name throws.
    qvsim::injectFailure("GetLocaleInfoEx", ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sysinfo::GetLocaleName(), "");
}

// ---- Time zone ----------------------------------------------------------------------------------

// 100-ns ticks since 1970 of a day at noon UTC.
constexpr std::int64_t kJanuary15th2026 = 17'684'784'000'000'000;
// 167 days after the January constant: 167 × 86,400 s × 10,000,000 ticks = 144,288,000,000,000,
// the difference between the two. It lies within the summer time of both daylight-saving rules
// used below.
constexpr std::int64_t kJuly1st2026 = 17'829'072'000'000'000;

TEST_F(SysinfoTest, TheTimeZoneTextHasTheStandardOffsetAndTheNameInEffect)
{
    const struct {
        // TZ counts hours west of Greenwich as positive, so the sign turns round in the text.
        // "IST-5:30" is a bias of -19800 seconds; 19800 / 3600 gives 5 hours and the remaining
        // 1800 seconds give 30 minutes, hence "+05:30". A bias of 0 is written with a plus.
        const char* tz;
        std::int64_t now;
        const char* expected;
    } cases[] = {
        {"IST-5:30", kJanuary15th2026, "(UTC+05:30) IST"},    // bias -19800
        {"NST3:30", kJanuary15th2026, "(UTC-03:30) NST"},     // bias 12600
        {"UTC0", kJanuary15th2026, "(UTC+00:00) UTC"},        // bias 0
        {"NZST-12", kJanuary15th2026, "(UTC+12:00) NZST"},
        {"HST10", kJanuary15th2026, "(UTC-10:00) HST"},
        {"XYZ-5:30:59", kJanuary15th2026, "(UTC+05:30) XYZ"},  // seconds are dropped
        // Daylight saving changes the name only.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary15th2026, "(UTC+01:00) CET"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly1st2026, "(UTC+01:00) CEST"},
        {"EST5EDT,M3.2.0,M11.1.0", kJuly1st2026, "(UTC-05:00) EDT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        qvtest::setTimeZone(c.tz);
        // The time decides which of a zone's two names is in effect, so the same CET rule gives
        // "CET" in January and "CEST" in July.
        qvsim::setSystemTime(c.now);
        EXPECT_EQ(sysinfo::GetTimeZoneText(), c.expected);
    }
}

TEST_F(SysinfoTest, TheTimeZoneTextFollowsAChangeOfTheZone)
{
    qvsim::setSystemTime(kJanuary15th2026);
    // The variable belongs to the whole process; the fixture's TearDown restores the earlier value
    // or removes it.
    setenv("TZ", "IST-5:30", 1);
    EXPECT_EQ(sysinfo::GetTimeZoneText(), "(UTC+05:30) IST");
    setenv("TZ", "NST3:30", 1);  // not applied by anyone but the text itself
    EXPECT_EQ(sysinfo::GetTimeZoneText(), "(UTC-03:30) NST");
}

// ---- Product text -------------------------------------------------------------------------------

TEST_F(SysinfoTest, TheProductTextIsEmptyUntilSet)
{
    // The product text is not part of the simulated machine that the fixture resets. This holds
    // only while nothing earlier in the process has left a text set.
    EXPECT_EQ(sysinfo::GetProductName(), "");
    const std::string product = std::string(sysinfo::PRODUCT_NAME) + " " + sysinfo::PRODUCT_VERSION;
    sysinfo::SetProductName(product);
    EXPECT_EQ(sysinfo::GetProductName(), "Quorvane Velkora for Windows 26.00.02");
    // Besides checking that the text can be emptied, this leaves it as the first line of the test
    // expects to find it.
    sysinfo::SetProductName("");
    EXPECT_EQ(sysinfo::GetProductName(), "");
}

}  // namespace
