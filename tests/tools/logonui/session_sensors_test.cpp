// The user in front of the biometric sensors through the LogonUI stand-in's session: a finger on
// the reader and a face in front of the camera reach what listens (the product's own biometric
// session over the simulated framework), named as the user names them, and only once something
// listens.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/biometrics/session.h"
#include "platform/sim/accounts.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/winbio.h"
#include "tests/devices/biometric_fixture.h"
#include "tools/logonui/session.h"

namespace {

using biometrics::winbio::DeviceType;
using biometrics::winbio::WinBioEvent;
using qvlogonui::FaceChange;
using qvtest::ReceivedEvent;

constexpr std::chrono::seconds kBound{10};
constexpr const char* kJdoeSid = "S-1-5-21-1004336348-1177238915-682003330-1105";

class SessionSensorsTest : public qvtest::BiometricTest {
protected:
    void SetUp() override
    {
        qvtest::BiometricTest::SetUp();
        qvsim::setComputerName("QV-WKS01");
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 2);
        demoSid_ = qvsim::addLocalAccount({"demo", "Demo-Passw0rd"});
        qvsim::joinDomain("CORP", "corp.example.com");
        qvsim::addDomainAccount({"CORP", "jdoe", "", kJdoeSid, "", "Jd0e-Passw0rd"});
        for (const std::string& sid : {demoSid_, std::string(kJdoeSid)})
            qvsim::setBiometricEnrolment(sid, WINBIO_TYPE_FINGERPRINT | WINBIO_TYPE_FACIAL_FEATURES);
    }
    void TearDown() override
    {
        listener_.reset();  // waits for the framework's close
        qvtest::BiometricTest::TearDown();
    }

    // The product's biometric session listening in `mode`.
    void listen(DeviceType mode)
    {
        listener_ = std::make_shared<biometrics::winbio::Session>(events_.callback(), mode);
        listener_->Initialize();
        listener_->StartListening();
    }

    // The host's session: its sensor steps need no loaded module.
    qvlogonui::Session host_{qvlogonui::SessionOptions{QV_TRIVIAL_MODULE}};
    qvtest::EventRecorder events_;
    std::shared_ptr<biometrics::winbio::Session> listener_;
    std::string demoSid_;
};

TEST_F(SessionSensorsTest, AFingerReachesThePendingIdentificationAsThePersonNamed)
{
    listen(DeviceType::Fingerprint);
    const struct {
        const char* person;
        ReceivedEvent expected;
    } cases[] = {
        {"demo", {WinBioEvent::UserFound, demoSid_}},
        {"CORP\\jdoe", {WinBioEvent::UserFound, kJdoeSid}},
        {kJdoeSid, {WinBioEvent::UserFound, kJdoeSid}},
        {qvlogonui::kUnknownPerson, {WinBioEvent::UserNotFound, "USER_NOT_FOUND"}},
    };
    std::vector<ReceivedEvent> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.person);
        // A found user ends the identification; the session's owner starts the next one.
        if (!listener_->IsListening()) listener_->StartListening();
        const qvlogonui::SensorStep step = host_.touchFinger(c.person, kBound);
        EXPECT_EQ(step.reached, 1u);
        EXPECT_TRUE(step.delivered);
        expected.push_back(c.expected);
        // Delivered: the callback has it when the step returns.
        EXPECT_EQ(events_.events(), expected);
    }
}

TEST_F(SessionSensorsTest, AFingerWaitsForAnIdentificationAndAnUnknownAccountTouchesNothing)
{
    // Nobody listens: the step gives up at its bound.
    const auto before = std::chrono::steady_clock::now();
    const qvlogonui::SensorStep idle = host_.touchFinger("demo", std::chrono::milliseconds(50));
    EXPECT_EQ(idle.reached, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));

    // The step waits for an identification that starts after it.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listen(DeviceType::Fingerprint);
    });
    const qvlogonui::SensorStep reached = host_.touchFinger("demo", kBound);
    late.join();
    EXPECT_EQ(reached.reached, 1u);
    EXPECT_EQ(events_.events(), (std::vector<ReceivedEvent>{{WinBioEvent::UserFound, demoSid_}}));

    listener_->StartListening();
    EXPECT_THROW(host_.touchFinger("ghost", kBound), std::invalid_argument);
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 1u);
    EXPECT_EQ(events_.count(), 1u);
}

TEST_F(SessionSensorsTest, TheCameraSeesFacesComeMoveBeRecognisedAndGo)
{
    listen(DeviceType::Facial);
    const struct {
        FaceChange change;
        std::vector<std::string> people;
        ReceivedEvent expected;
    } cases[] = {
        {FaceChange::Arrive, {}, {WinBioEvent::FaceArrive, "USER_NOT_FOUND"}},
        {FaceChange::Track, {}, {WinBioEvent::FaceCheck, "USER_NOT_FOUND"}},
        {FaceChange::Recognize, {"unknown"}, {WinBioEvent::UserNotFound, "USER_NOT_FOUND"}},
        // The first face the framework knows counts.
        {FaceChange::Recognize, {"unknown", "demo", "CORP\\jdoe"},
         {WinBioEvent::UserFound, demoSid_}},
        {FaceChange::Depart, {}, {WinBioEvent::FaceDepart, "USER_NOT_FOUND"}},
    };
    std::vector<ReceivedEvent> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(qvlogonui::faceChangeName(c.change));
        const qvlogonui::SensorStep step = host_.showFace(c.change, c.people, kBound);
        EXPECT_EQ(step.reached, 1u);
        EXPECT_TRUE(step.delivered);
        expected.push_back(c.expected);
        EXPECT_EQ(events_.events(), expected);
    }
    EXPECT_THROW(host_.showFace(FaceChange::Arrive, {"demo"}, kBound), std::invalid_argument);
    EXPECT_THROW(host_.showFace(FaceChange::Recognize, {"ghost"}, kBound), std::invalid_argument);
    EXPECT_EQ(events_.count(), expected.size());
}

}  // namespace
