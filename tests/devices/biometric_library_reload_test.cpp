// A "winbio" that could not be loaded is tried again by the next call: once the machine's library
// is complete, the queries work. A program of its own, since the library stays loaded afterwards.
#include <gtest/gtest.h>

#include "devices/biometrics/enrolment.h"
#include "devices/biometrics/session.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "tests/devices/biometric_fixture.h"

namespace {

using biometrics::winbio::Session;

class WinbioReloadTest : public qvtest::BiometricTest {};

TEST_F(WinbioReloadTest, TheNextCallLoadsTheLibraryOnceItIsComplete)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
    qvsim::setBiometricEnrolment(qvtest::ALICE_SID, WINBIO_TYPE_FINGERPRINT);
    qvsim::setLibraryFunctionMissing("winbio", "WinBioCancel");
    EXPECT_THROW(Session::DeviceAvailable(), nc::win::WinException);
    EXPECT_FALSE(biometrics::winbio::IsUserEnrolled(qvtest::ALICE_SID));

    qvsim::setLibraryPresent("winbio", true);
    EXPECT_TRUE(Session::DeviceAvailable());
    EXPECT_TRUE(biometrics::winbio::IsUserEnrolled(qvtest::ALICE_SID));
}

}  // namespace
