// The biometric code on a machine whose "winbio" cannot be loaded: missing, or lacking one of its
// eight functions. The process-wide library registry keeps a library once it has loaded, so this
// program never lets "winbio" load (the reload is shown in biometric_library_reload_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "devices/biometrics/enrolment.h"
#include "devices/biometrics/session.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "tests/devices/biometric_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using biometrics::winbio::DeviceType;
using biometrics::winbio::Session;
using qvtest::expectThrows;

// Checks how the biometric code fails when its library cannot be loaded. Device queries and
// session creation throw a WinException with this text and code 1024, while the enrolment check
// answers false and logs an error. SetUp breaks the library as the parameter says before the code
// under test runs. Three tests over nine parameters make 27 cases.
const char* const kNotLoaded = "WinbioDLL: Winbio library was not loaded properly";

// "" stands for the whole library.
class WinbioMissingTest : public qvtest::BiometricTest,
                          public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override
    {
        BiometricTest::SetUp();
        if (GetParam().empty())
            qvsim::setLibraryPresent("winbio", false);
        else
            qvsim::setLibraryFunctionMissing("winbio", GetParam());
        // Units and an enrolment are in place, so the failures below come from the library and not
        // from a machine without devices or users.
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7);
        qvsim::setBiometricEnrolment(qvtest::ALICE_SID, WINBIO_TYPE_FINGERPRINT);
    }
};

TEST_P(WinbioMissingTest, TheDeviceQueriesThrow)
{
    expectThrows<nc::win::WinException>([] { Session::DeviceAvailableFingeprint(); }, kNotLoaded,
                                        1024);
    expectThrows<nc::win::WinException>([] { Session::DeviceAvailableFacial(); }, kNotLoaded,
                                        1024);
    expectThrows<nc::win::WinException>([] { Session::DeviceAvailable(); }, kNotLoaded, 1024);
    expectThrows<nc::win::WinException>([] { Session::GetAvailableDevicesTypes(); }, kNotLoaded,
                                        1024);
}

TEST_P(WinbioMissingTest, NobodyIsEnrolled)
{
    // Alice does have a fingerprint enrolment from SetUp, so false is the answer of the failure
    // path, and the log line confirms it.
    EXPECT_FALSE(biometrics::winbio::IsUserEnrolled(qvtest::ALICE_SID));
    EXPECT_TRUE(hasLine("ERROR", "Unable to load winbio library, asuming user is not enrolled"));
}

TEST_P(WinbioMissingTest, NoSessionCanBeMade)
{
    // The null callback does not matter, as the constructor throws before there is a session to
    // report anything.
    for (DeviceType mode : {DeviceType::Fingerprint, DeviceType::Facial})
        expectThrows<nc::win::WinException>(
            [mode] { std::make_shared<Session>(nullptr, mode); }, kNotLoaded, 1024);
}

// One lacking function spoils the whole library, even for calls that would not need it: without
// "WinBioCancel", the device queries still throw. The name generator replaces the empty parameter
// with "Library" because gtest does not accept an empty test name.
INSTANTIATE_TEST_SUITE_P(
    LibraryOrOneFunction, WinbioMissingTest,
    ::testing::Values("", "WinBioAsyncOpenSession", "WinBioGetEnrolledFactors",
                      "WinBioEnumBiometricUnits", "WinBioIdentify", "WinBioMonitorPresence",
                      "WinBioCancel", "WinBioCloseSession", "WinBioFree"),
    [](const auto& info) { return info.param.empty() ? std::string("Library") : info.param; });

}  // namespace
