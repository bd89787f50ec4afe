// The biometric device queries and the enrolment query against the simulated framework: what each
// kind of machine answers, the lines they log, and that every unit array is given back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "devices/biometrics/enrolment.h"
#include "devices/biometrics/session.h"
#include "platform/sim/machine.h"
#include "tests/devices/biometric_fixture.h"

namespace {

using biometrics::winbio::DeviceType;
using biometrics::winbio::IsUserEnrolled;
using biometrics::winbio::Session;
using qvtest::LogLine;

// The simulated units and enrolments, the captured log in capture_ and its helpers lines() and
// hasLine() come from the base fixture, so a test here sets up just the units or enrolment it asks
// about.
class BiometricQueriesTest : public qvtest::BiometricTest {};

// Compared with whole log lines, so the spelling has to match what the session code logs, letter
// for letter.
const char* const kNoFingerprint = ">> No devices units of type fingerptint reader";
const char* const kNoFace = ">> No devices units of type facial recogntion";

TEST_F(BiometricQueriesTest, EachMachineAnswersWithTheKindsOfItsUnits)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> units;  // factor, id
        bool fingerprint, facial, any;
        // Two fingerprint units give one entry here, since the result tells kinds apart and not
        // units.
        std::set<DeviceType> types;
    } cases[] = {
        {"none", {}, false, false, false, {}},
        {"one face unit", {{WINBIO_TYPE_FACIAL_FEATURES, 7}}, false, true, true,
         {DeviceType::Facial}},
        {"two fingerprint units",
         {{WINBIO_TYPE_FINGERPRINT, 1}, {WINBIO_TYPE_FINGERPRINT, 2}}, true, false, true,
         {DeviceType::Fingerprint}},
        {"both",
         {{WINBIO_TYPE_FINGERPRINT, 1}, {WINBIO_TYPE_FACIAL_FEATURES, 7}}, true, true, true,
         {DeviceType::Fingerprint, DeviceType::Facial}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one machine. Without this, face unit 7 of the second row would still
        // answer in the third, where facial is expected false.
        qvsim::removeBiometricUnits();
        for (const auto& [factor, id] : c.units) qvsim::addBiometricUnit(factor, id);
        EXPECT_EQ(Session::DeviceAvailableFingeprint(), c.fingerprint);
        EXPECT_EQ(Session::DeviceAvailableFacial(), c.facial);
        EXPECT_EQ(Session::DeviceAvailable(), c.any);
        EXPECT_EQ(Session::GetAvailableDevicesTypes(), c.types);
        // Checked inside the loop so that a leaked array is reported under the row whose queries
        // took it.
        EXPECT_EQ(qvsim::liveWinBioResults(), 0u) << "a unit array was not given back";
    }
}

TEST_F(BiometricQueriesTest, AMachineWithoutUnitsLogsEachKindAsked)
{
    capture_.clear();
    EXPECT_FALSE(Session::DeviceAvailable());
    // The comparison covers the whole log, so it also fixes the order: fingerprint is asked first,
    // and face is asked because fingerprint found nothing.
    EXPECT_EQ(lines(), (std::vector<LogLine>{{"DEBUG", kNoFingerprint}, {"DEBUG", kNoFace}}));

    capture_.clear();
    EXPECT_TRUE(Session::GetAvailableDevicesTypes().empty());
    // Here face comes before fingerprint, the reverse of DeviceAvailable. The failing enumeration
    // test further down depends on this order.
    EXPECT_EQ(lines(), (std::vector<LogLine>{{"DEBUG", kNoFace}, {"DEBUG", kNoFingerprint}}));
}

TEST_F(BiometricQueriesTest, FoundUnitsAreCountedAndListed)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7);
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 2);

    capture_.clear();
    EXPECT_TRUE(Session::DeviceAvailableFacial());
    // One DEBUG line with the count, then a TRACE line per unit. The two fingerprint units present
    // must not show up in the facial query.
    EXPECT_EQ(lines(), (std::vector<LogLine>{
                           {"DEBUG", ">> Found 1 device[s] of type facial recogntion"},
                           {"TRACE", ">> Found Unit ID : 7 of device type: facial recogntion"},
                       }));

    capture_.clear();
    EXPECT_TRUE(Session::DeviceAvailableFingeprint());
    EXPECT_EQ(lines(), (std::vector<LogLine>{
                           {"DEBUG", ">> Found 2 device[s] of type fingerptint reader"},
                           {"TRACE", ">> Found Unit ID : 1 of device type: fingerptint reader"},
                           {"TRACE", ">> Found Unit ID : 2 of device type: fingerptint reader"},
                       }));
}

TEST_F(BiometricQueriesTest, AFailingEnumerationCountsAsNoUnitOfThatKind)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7);
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
    // The facial query runs first in GetAvailableDevicesTypes.
    qvsim::injectFailure("WinBioEnumBiometricUnits", 0x80070005u);
    capture_.clear();
    // The injected failure is used up by the facial query, so the fingerprint query that follows
    // still finds unit 1. A failure for one kind neither throws nor hides the other.
    EXPECT_EQ(Session::GetAvailableDevicesTypes(), std::set<DeviceType>{DeviceType::Fingerprint});
    EXPECT_TRUE(hasLine("ERROR",
                        "WinBioEnumBiometricUnits failed: error:  -2147024891 (0x80070005) - "
                        "'Access is denied.'"));
    // Unit 7 is on the machine, but a failed enumeration yields no array to list it from.
    EXPECT_FALSE(hasLine("TRACE", ">> Found Unit ID : 7 of device type: facial recogntion"));
}

TEST_F(BiometricQueriesTest, EnrolmentInFingerprintOrFaceCounts)
{
    const struct {
        const char* name;
        std::uint32_t mask;  // 0: no enrolment
        bool enrolled;
    } cases[] = {
        {"fingerprint", WINBIO_TYPE_FINGERPRINT, true},
        {"face", WINBIO_TYPE_FACIAL_FEATURES, true},
        {"both and voice", 0x0E, true},
        {"voice only", WINBIO_TYPE_VOICE, false},
        {"none", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::setBiometricEnrolment(qvtest::ALICE_SID, c.mask);
        capture_.clear();
        EXPECT_EQ(IsUserEnrolled(qvtest::ALICE_SID), c.enrolled);
        // A mask of 0 stands for no enrolment, and the log line is not checked for that case.
        if (c.mask != 0) {
            EXPECT_TRUE(hasLine("TRACE", "Enrolledfactors: " + std::to_string(c.mask)));
        }
        EXPECT_EQ(hasLine("TRACE", "User is enrolled"), c.enrolled);
    }
}

TEST_F(BiometricQueriesTest, EnrolmentIsAskedForTheGivenUserOnly)
{
    qvsim::setBiometricEnrolment(qvtest::BOB_SID, WINBIO_TYPE_FINGERPRINT);
    // A query that ignored its argument would answer the same for both users.
    EXPECT_FALSE(IsUserEnrolled(qvtest::ALICE_SID));
    EXPECT_TRUE(IsUserEnrolled(qvtest::BOB_SID));
}

TEST_F(BiometricQueriesTest, EnrolmentWithoutAUsableSidOrAnswerIsFalse)
{
    // Alice is enrolled throughout, so a false below comes from the SID text or the failed call
    // and not from a missing enrolment.
    qvsim::setBiometricEnrolment(qvtest::ALICE_SID, WINBIO_TYPE_FINGERPRINT);

    EXPECT_FALSE(IsUserEnrolled(""));
    // Read before the other queries run, so the count covers the empty SID alone.
    EXPECT_EQ(qvsim::winBioCalls("WinBioGetEnrolledFactors"), 0u) << "an empty SID asks nobody";

    EXPECT_FALSE(IsUserEnrolled("alice"));
    EXPECT_FALSE(IsUserEnrolled("S-1-5-21-x"));

    // The failure is spent on the next call, which is why the same question is answered true right
    // afterwards.
    qvsim::injectFailure("WinBioGetEnrolledFactors", static_cast<std::uint32_t>(WINBIO_E_INVALID_UNIT));
    EXPECT_FALSE(IsUserEnrolled(qvtest::ALICE_SID));
    EXPECT_TRUE(IsUserEnrolled(qvtest::ALICE_SID)) << "only the failing call answers false";
}

}  // namespace
