// The operating-system version on a machine whose "ntdll" cannot give the version record, and the
// once-per-process version text. The process-wide library registry keeps a library once it has
// loaded: this program never lets "ntdll" load, so that every test finds it missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "platform/sim/system_info.h"
#include "runtime/exception.h"
#include "runtime/sysinfo.h"
#include "tests/runtime/sysinfo_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using qvtest::expectThrows;
using qvtest::logged;

// Two ways to lose the version record: the library is absent, or it lacks RtlGetVersion. Callers
// see no difference, so the tests run with both and expect the same message and code.
enum class Missing { kLibrary, kFunction };

class WithoutNtdllTest : public qvtest::SysinfoTest,
                         public ::testing::WithParamInterface<Missing> {
protected:
    void SetUp() override
    {
        // The base class goes first because it resets the simulated machine, which would undo the
        // missing library if it came later.
        SysinfoTest::SetUp();
        makeNtdllMissing();
    }

    // GetParam is static too, but has a value only while a parameterised test runs. A test that
    // resets the machine in its body must call this again.
    static void makeNtdllMissing()
    {
        if (GetParam() == Missing::kLibrary)
            qvsim::setLibraryPresent("ntdll", false);
        else
            qvsim::setLibraryFunctionMissing("ntdll", "RtlGetVersion");
    }
};

// The first part is added when GetOSVersion catches the exception, and the rest is that
// exception's own message. The closing space belongs to it, since the texts are compared exactly.
const char* const kCaught =
    "Exception caught when obtaining OS info version: GetOSVersionInfo: Unable to load ntdll "
    "library ";

TEST_P(WithoutNtdllTest, GetOSVersionInfoThrowsItsOwnException)
{
    expectThrows<nc::Exception>([] { sysinfo::GetOSVersionInfo(); },
                                "GetOSVersionInfo: Unable to load ntdll library ", 1024);
}

TEST_P(WithoutNtdllTest, TheRegistryNumbersAreUsedAfterAnErrorLine)
{
    setWindowsVersion("Windows 10 Enterprise", "AMD64");
    qvsim::setRegistryDword(qvsim::WINDOWS_VERSION_KEY, "CurrentMajorVersionNumber", 10);
    qvsim::setRegistryDword(qvsim::WINDOWS_VERSION_KEY, "CurrentMinorVersionNumber", 0);
    // The build number is stored as a string, while the major and minor numbers are DWORDs; the
    // fallback reads each with the matching reader.
    qvsim::setRegistryString(qvsim::WINDOWS_VERSION_KEY, "CurrentBuildNumber", "22631");

    std::string version;
    const auto lines = logged([&] { version = sysinfo::GetOSVersion(); });
    // Without the record's product type the name stays as the registry has it.
    EXPECT_EQ(version, "Windows 10 Enterprise x64 10.0.22631");
    const std::vector<std::string> errors = textsAt(lines, "ERROR");
    ASSERT_FALSE(errors.empty());
    // Only the last ERROR line is fixed, which leaves room for others logged before it.
    EXPECT_EQ(errors.back(), kCaught);
}

TEST_P(WithoutNtdllTest, AMissingRegistryNumberThrowsTheRegistryReadersException)
{
    for (const char* value :
         {"CurrentMajorVersionNumber", "CurrentMinorVersionNumber", "CurrentBuildNumber"}) {
        SCOPED_TRACE(value);
        // The reset brings back the value deleted in the round before, so that only one is missing
        // at a time. It also restores ntdll, which therefore has to be taken away again.
        qvsim::reset();
        makeNtdllMissing();
        qvsim::deleteRegistryValue(qvsim::WINDOWS_VERSION_KEY, value);
        // The message names the reader that failed, and that follows from the type of the value.
        const std::string reader =
            std::string(value) == "CurrentBuildNumber" ? "getString" : "getDWORD";
        expectThrows<nc::Exception>(
            [] { sysinfo::GetOSVersion(); },
            "RegistryKey." + reader + ": RegQueryValueEx(): Value \"" + value + "\"", 4098);
    }
}

INSTANTIATE_TEST_SUITE_P(Ntdll, WithoutNtdllTest,
                         ::testing::Values(Missing::kLibrary, Missing::kFunction),
                         [](const auto& info) {
                             // These become the ends of the test names, so they may hold only
                             // letters, digits and underscores and must differ.
                             return info.param == Missing::kLibrary ? "LibraryMissing"
                                                                    : "RtlGetVersionMissing";
                         });

using CachedVersionTest = qvtest::SysinfoTest;

// The cached text lasts as long as the process, and no reset of the machine clears it. This is the
// one test here that asks for it, so it can watch the first computation.
TEST_F(CachedVersionTest, TheFirstVersionTextThatCouldBeComputedStays)
{
    qvsim::setLibraryPresent("ntdll", false);

    setWindowsVersion("", "AMD64");
    // A failed computation stores nothing: the exception reaches the caller, and the next call
    // computes again.
    expectThrows<nc::Exception>([] { sysinfo::GetCachedOSVersion(); },
                                "sysinfo::GetOSVersion: Error product_name is empty", 1024);

    setWindowsVersion("Windows 10 Pro", "AMD64");
    EXPECT_EQ(sysinfo::GetCachedOSVersion(), "Windows 10 Pro x64 10.0.19045");

    setWindowsVersion("Windows 10 Enterprise", "ARM64");
    EXPECT_EQ(sysinfo::GetCachedOSVersion(), "Windows 10 Pro x64 10.0.19045");
    // The text computed afresh shows that the registry change took effect, so the unchanged text
    // above it can only come from the cache.
    EXPECT_EQ(sysinfo::GetOSVersion(), "Windows 10 Enterprise x86 10.0.19045");
}

}  // namespace
