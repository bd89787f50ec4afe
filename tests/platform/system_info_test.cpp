// What the simulated machine tells about itself: GetComputerNameA, the version record of the
// "ntdll" library's RtlGetVersion and the system locale of GetLocaleInfoEx.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/kernel32.h"
#include "platform/ntdll.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "platform/winnls.h"

namespace {

// Sets the computer name, version record and locale of the simulated machine, then reads them back
// through the platform calls and compares texts, lengths and last errors. The machine is reset
// before and after each test, which restores the defaults that some tests check. RtlGetVersion is
// reached through a small class that owns the loaded library, the other two calls directly.
// Several buffers are prefilled, so that bytes a call wrote or left alone can be told apart, and a
// setter that refuses a value must leave the former one in force.
class SimSystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

// ---- GetComputerNameA ---------------------------------------------------------------------------

TEST_F(SimSystemInfoTest, GetComputerNameACountsTheBytesOfTheName)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    // The ANSI code page is UTF-8: "Ä" takes two bytes.
    for (const Case& c : {Case{"ws-0815", "WS-0815"}, Case{"\xC3\x84rger", "\xC3\x84RGER"}}) {
        SCOPED_TRACE(c.expected);
        qvsim::setComputerName(c.name);
        // Counted in bytes: 7 for "WS-0815", and 6 for "ÄRGER", whose first letter takes two.
        const auto length = static_cast<DWORD>(std::strlen(c.expected));

        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        DWORD size = length + 1;
        ASSERT_TRUE(GetComputerNameA(buffer, &size));
        // On the way in the size includes the terminator, on the way out it does not: 8 becomes 7
        // for "WS-0815".
        EXPECT_EQ(size, length);
        EXPECT_STREQ(buffer, c.expected);

        for (char* refused : {buffer, static_cast<char*>(nullptr)}) {
            // The real buffer is one byte short, while the null one claims 32, so that null alone
            // causes the refusal. Both calls must store the size needed with the terminator, 8 for
            // "WS-0815".
            size = refused == nullptr ? 32 : length;
            SetLastError(0);
            EXPECT_FALSE(GetComputerNameA(refused, &size));
            EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
            EXPECT_EQ(size, length + 1);
        }
    }
}

TEST_F(SimSystemInfoTest, GetComputerNameAFailuresLeaveTheBuffer)
{
    char buffer[16] = "untouched";
    EXPECT_FALSE(GetComputerNameA(buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    qvsim::injectFailure("GetComputerNameA", ERROR_ACCESS_DENIED);
    DWORD size = sizeof buffer;
    EXPECT_FALSE(GetComputerNameA(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_TRUE(GetComputerNameA(buffer, &size));
    EXPECT_EQ(buffer, qvsim::computerName());
}

// ---- RtlGetVersion ------------------------------------------------------------------------------

// RtlGetVersion of the "ntdll" library, loaded by its bare name as the module loads it.
class NtdllVersion {
public:
    // Keeps the library loaded for the object's life; a failed dlopen leaves null, which the
    // destructor skips.
    NtdllVersion() : handle_(dlopen("libntdll.so", RTLD_NOW)) {}
    ~NtdllVersion()
    {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    NtdllVersion(const NtdllVersion&) = delete;
    NtdllVersion& operator=(const NtdllVersion&) = delete;

    RTL_OSVERSIONINFOEXW extended() const
    {
        RTL_OSVERSIONINFOEXW info;
        // A field the function leaves out then reads as 0xAB bytes, not as a plausible 0.
        std::memset(&info, 0xAB, sizeof info);
        // Has to be set before the call: the size tells the function that the caller has room for
        // the extended record, not just the basic one.
        info.dwOSVersionInfoSize = sizeof info;
        const auto rtlGetVersion =
            reinterpret_cast<RtlGetVersionFunction>(dlsym(handle_, "RtlGetVersion"));
        EXPECT_NE(rtlGetVersion, nullptr);
        if (rtlGetVersion != nullptr) {
            EXPECT_EQ(rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
        }
        return info;
    }

private:
    void* handle_;
};

TEST_F(SimSystemInfoTest, RtlGetVersionReportsTheRecordSetUntilReset)
{
    const NtdllVersion ntdll;
    qvsim::OsVersionRecord server;
    server.buildNumber = 26100;
    server.productType = 3;
    server.suiteMask = 0x0110;
    server.servicePackMajor = 1;
    server.servicePackMinor = 2;
    server.csdVersion = "Service Pack 1";
    qvsim::setOsVersionRecord(server);

    RTL_OSVERSIONINFOEXW info = ntdll.extended();
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 26100u);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 1");
    EXPECT_EQ(info.szCSDVersion[127], u'\0');  // the rest of the text field is cleared
    EXPECT_EQ(info.wServicePackMajor, 1);
    EXPECT_EQ(info.wServicePackMinor, 2);
    EXPECT_EQ(info.wSuiteMask, 0x0110);
    EXPECT_EQ(info.wProductType, 3);
    EXPECT_EQ(info.wReserved, 0);

    // The library stays open across the reset, so the second answer shows that the record is read
    // at each call, not at load.
    qvsim::reset();
    info = ntdll.extended();
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
    EXPECT_EQ(info.szCSDVersion[0], u'\0');
    EXPECT_EQ(qvsim::osVersionRecord().buildNumber, 19045u);
}

TEST_F(SimSystemInfoTest, AServicePackTextHasAtMost127Characters)
{
    qvsim::OsVersionRecord record;
    record.csdVersion = std::string(127, 'x');
    qvsim::setOsVersionRecord(record);
    // 127 characters and the terminator fill the 128 units of the field. The temporary lives until
    // the end of the statement and the record is returned by value.
    EXPECT_EQ(std::u16string(NtdllVersion().extended().szCSDVersion).size(), 127u);

    record.csdVersion += 'x';
    EXPECT_THROW(qvsim::setOsVersionRecord(record), std::invalid_argument);
    EXPECT_EQ(qvsim::osVersionRecord().csdVersion.size(), 127u);
}

// ---- GetLocaleInfoEx ----------------------------------------------------------------------------

TEST_F(SimSystemInfoTest, TheSystemLocaleNameFillsABufferThatFits)
{
    WCHAR buffer[LOCALE_NAME_MAX_LENGTH];
    // The size counts characters with the terminator, so 6 is an exact fit for "en-US".
    EXPECT_EQ(GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, buffer, 6), 6);
    EXPECT_EQ(std::u16string(buffer), u"en-US");

    qvsim::setSystemLocale("de-CH");
    EXPECT_EQ(qvsim::systemLocale(), "de-CH");
    // Size 0 asks for the length needed and writes nothing, so a null buffer is allowed here.
    EXPECT_EQ(GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, nullptr, 0), 6);
    // Clears the "en-US" left from above, or the check that the short call wrote nothing could not
    // hold.
    std::memset(buffer, 0, sizeof buffer);
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, buffer, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, buffer,
                              LOCALE_NAME_MAX_LENGTH),
              6);
    EXPECT_EQ(std::u16string(buffer), u"de-CH");

    qvsim::reset();
    EXPECT_EQ(qvsim::systemLocale(), "en-US");
}

TEST_F(SimSystemInfoTest, GetLocaleInfoExRefusesWhatItDoesNotKnow)
{
    WCHAR buffer[LOCALE_NAME_MAX_LENGTH];
    // Each case changes one argument of a call that would succeed. Null data is refused because
    // its size is 85; with size 0 it would be a request for the length.
    const struct {
        const char* what;
        LPCWSTR locale;
        LCTYPE type;
        LPWSTR data;
        int size;
        DWORD error;
    } cases[] = {
        {"another locale", u"de-CH", LOCALE_SNAME, buffer, 85, ERROR_INVALID_PARAMETER},
        {"no locale", nullptr, LOCALE_SNAME, buffer, 85, ERROR_INVALID_PARAMETER},
        {"another type", LOCALE_NAME_SYSTEM_DEFAULT, 0x2, buffer, 85, ERROR_INVALID_FLAGS},
        {"no buffer", LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, nullptr, 85,
         ERROR_INVALID_PARAMETER},
        {"negative size", LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, buffer, -1,
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(GetLocaleInfoEx(c.locale, c.type, c.data, c.size), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }

    qvsim::injectFailure("GetLocaleInfoEx", ERROR_OUTOFMEMORY);
    EXPECT_EQ(GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, buffer, 85), 0);
    EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
}

TEST_F(SimSystemInfoTest, ALocaleNameHasOneTo84Characters)
{
    // 84 characters and the terminator are exactly LOCALE_NAME_MAX_LENGTH, 85, so a longer name
    // could not be returned in a buffer of that size.
    qvsim::setSystemLocale(std::string(84, 'a'));
    WCHAR buffer[LOCALE_NAME_MAX_LENGTH];
    EXPECT_EQ(GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, buffer,
                              LOCALE_NAME_MAX_LENGTH),
              LOCALE_NAME_MAX_LENGTH);

    for (const std::string& refused : {std::string(), std::string(85, 'a')}) {
        EXPECT_THROW(qvsim::setSystemLocale(refused), std::invalid_argument);
        EXPECT_EQ(qvsim::systemLocale(), std::string(84, 'a'));
    }
}

}  // namespace
