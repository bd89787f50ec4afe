// VerifyVersionInfoW against the machine's version record.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"

namespace {

// Sets the simulated machine's version and checks how VerifyVersionInfoW compares it with a wanted
// one. The record is state shared by the whole process, so the fixture resets it before and after
// each test; a test that never calls runAs sees the default machine. Checks go through atLeast to
// verify, which builds the condition mask and makes the call, while the tests of the mask and of
// bad arguments call the API directly.
class VersionCheck : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }

    static void runAs(std::uint32_t major, std::uint32_t minor, std::uint16_t servicePack = 0)
    {
        // Starts from a fresh record, so fields not set here keep their defaults instead of values
        // from an earlier runAs.
        qvsim::OsVersionRecord record;
        record.majorVersion = major;
        record.minorVersion = minor;
        record.servicePackMajor = servicePack;
        qvsim::setOsVersionRecord(record);
    }

    // Whether the machine's version is at least major.minor with the service pack, each of the
    // three compared by VER_GREATER_EQUAL.
    static bool atLeast(WORD major, WORD minor, WORD servicePack)
    {
        OSVERSIONINFOEXW wanted{};
        wanted.dwMajorVersion = major;
        wanted.dwMinorVersion = minor;
        wanted.wServicePackMajor = servicePack;
        return verify(wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                      VER_GREATER_EQUAL);
    }

    // VerifyVersionInfoW with the same condition for every type of the mask.
    static bool verify(OSVERSIONINFOEXW wanted, DWORD types, BYTE condition)
    {
        // The argument is a by-value copy, so filling in the size leaves the caller's structure
        // alone.
        wanted.dwOSVersionInfoSize = sizeof wanted;
        // A single call has to give the condition to each type in the mask, since a type left
        // without one is refused with ERROR_BAD_ARGUMENTS.
        return VerifyVersionInfoW(&wanted, types, VerSetConditionMask(0, types, condition)) !=
               FALSE;
    }
};

TEST_F(VersionCheck, VersionsCompareAsOneNumber)
{
    struct Case {
        std::uint32_t major, minor;
        std::uint16_t servicePack;
        bool windows8, windows10;
    };
    // The rows 5.9 and 11.0 rule out a field-by-field comparison: 5.9 is below 6.2 although 9
    // exceeds 2, and 11.0 is above it although 0 is less than 2.
    const Case cases[] = {
        {10, 0, 0, true, true},   // the default machine
        {6, 1, 1, false, false},  // Windows 7 SP1
        {6, 2, 0, true, false},   // Windows 8
        {6, 3, 0, true, false},   // Windows 8.1
        {5, 9, 0, false, false},
        {11, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        runAs(c.major, c.minor, c.servicePack);
        EXPECT_EQ(atLeast(6, 2, 0), c.windows8);
        // Cleared after the first check, which may itself have set ERROR_OLD_WIN_VERSION; a
        // successful second check must then leave 0.
        SetLastError(0);
        EXPECT_EQ(atLeast(10, 0, 0), c.windows10);
        EXPECT_EQ(GetLastError(), c.windows10 ? 0u : ERROR_OLD_WIN_VERSION);
    }
    runAs(6, 1, 0);
    EXPECT_FALSE(atLeast(6, 1, 1));  // the service pack counts when the version is equal
    EXPECT_TRUE(atLeast(6, 0, 9));   // and only then
}

TEST_F(VersionCheck, ConditionMaskHoldsThreeBitsPerType)
{
    // Each type's shift is three times its bit position: minor is bit 0, major bit 1 and service
    // pack major bit 5, hence shifts of 0, 3 and 15. VER_GREATER_EQUAL is 3, and 3 shifted by 3
    // gives 0x18.
    EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL), 0x1u);
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 0x18u);
    EXPECT_EQ(VerSetConditionMask(0, VER_SERVICEPACKMAJOR, VER_LESS), 0x4u << 15);
    // A type set again takes the new condition.
    EXPECT_EQ(VerSetConditionMask(VerSetConditionMask(0, VER_MINORVERSION, VER_LESS),
                                  VER_MINORVERSION, VER_GREATER),
              0x2u);
}

TEST_F(VersionCheck, OtherFieldsAndConditions)
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwBuildNumber = 19045;
    EXPECT_TRUE(verify(wanted, VER_BUILDNUMBER, VER_EQUAL));
    wanted.dwBuildNumber = 19044;
    EXPECT_FALSE(verify(wanted, VER_BUILDNUMBER, VER_EQUAL));
    // The machine's value stands on the left of the comparison: 19045 is greater than the wanted
    // 19044.
    EXPECT_TRUE(verify(wanted, VER_BUILDNUMBER, VER_GREATER));
    wanted.wProductType = 1;
    EXPECT_TRUE(verify(wanted, VER_PRODUCT_TYPE, VER_EQUAL));
    wanted.dwMajorVersion = 10;
    EXPECT_TRUE(verify(wanted, VER_MAJORVERSION, VER_LESS_EQUAL));
    EXPECT_FALSE(verify(wanted, VER_MAJORVERSION, VER_LESS));
    // One condition for several types: each compares by it.
    wanted.dwMinorVersion = 0;
    // The major version matches, 10 and 10, but the builds differ, and one failed type fails the
    // whole check.
    EXPECT_FALSE(verify(wanted, VER_MAJORVERSION | VER_BUILDNUMBER, VER_EQUAL));
}

TEST_F(VersionCheck, BadArguments)
{
    OSVERSIONINFOEXW wanted{};
    // Only the major version has a condition here, which is what makes the last case, asking for
    // the minor version too, invalid.
    const ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    struct Case {
        const char* name;
        OSVERSIONINFOEXW* info;
        DWORD types;
        ULONGLONG mask;
    };
    for (const Case& c : {Case{"no record", nullptr, VER_MAJORVERSION, mask},
                          Case{"no type", &wanted, 0, mask},
                          Case{"type without condition", &wanted, VER_MAJORVERSION | VER_MINORVERSION,
                               mask}}) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(VerifyVersionInfoW(c.info, c.types, c.mask));
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
}

}  // namespace
