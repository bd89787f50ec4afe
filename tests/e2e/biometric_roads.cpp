#include "tests/e2e/biometric_roads.h"

#include "platform/sim/accounts.h"
#include "platform/winbio.h"
#include "storage/master_key.h"
#include "tests/storage/raw_connection.h"
#include "tests/support/steady_clock_driver.h"

namespace qve2e {

namespace {

constexpr auto kSensorWait = std::chrono::seconds(30);

}  // namespace

void BiometricRoadTest::setUpBiometrics(
    const std::vector<std::string>& approvalScript, Sensors sensors,
    const std::function<void(nlohmann::json&)>& configure,
    const std::function<void(qvlogonui::MachineProfile&)>& adjust)
{
    setUpTypedUsers(
        approvalScript,
        [&](nlohmann::json& configuration) {
            configuration["passwordless_enabled"] = true;
            if (configure) configure(configuration);
        },
        false,
        [&](qvlogonui::MachineProfile& profile) {
            const std::uint32_t factor = sensors == Sensors::Fingerprint
                                             ? WINBIO_TYPE_FINGERPRINT
                                             : WINBIO_TYPE_FACIAL_FEATURES;
            profile.biometricUnits.push_back({factor, 1});
            qvlogonui::ProfileBiometricEnrolment demo;
            demo.account = "demo";
            demo.factors = factor;
            profile.biometricEnrolments.push_back(demo);
            if (adjust) adjust(profile);
        });
}

std::optional<std::size_t> BiometricRoadTest::onlyTileTitled(const std::string& title)
{
    const auto tiles = tilesTitled(title);
    if (tiles.size() != 1) return std::nullopt;
    return tiles.front();
}

std::optional<std::size_t> BiometricRoadTest::demosPasswordTile()
{
    return onlyTileTitled(kPasswordTitle);
}

void BiometricRoadTest::signInOnThePasswordTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                                bool withPush)
{
    startSession(scenario);
    const auto tile = demosPasswordTile();
    ASSERT_TRUE(tile.has_value()) << screen();
    ASSERT_TRUE(session().select(*tile));
    ASSERT_TRUE(qvtest::eventually([&] { return field(kSubmitField).state != CPFS_HIDDEN; }))
        << screen();
    qvlogonui::SubmitOutcome outcome;
    if (withPush) {
        outcome = submitPasswordAndPush(kDemoPassword);
    } else {
        ASSERT_TRUE(session().type(kPasswordField, wideText(kDemoPassword)));
        outcome = session().submit().value_or(qvlogonui::SubmitOutcome{});
    }
    ASSERT_TRUE(outcome.lsa.has_value()) << screen();
    EXPECT_EQ(outcome.lsa->status, 0u) << screen();
    endSession();
}

bool BiometricRoadTest::selectShowing(const std::string& title, const std::string& text)
{
    const auto tile = onlyTileTitled(title);
    if (!tile || !session().select(*tile)) return false;
    return session().waitForText(kFingerprintMessageField, text, kSensorWait);
}

bool BiometricRoadTest::finger(const std::string& person)
{
    const qvlogonui::SensorStep step = session().touchFinger(person, kSensorWait);
    return step.reached == 1 && step.delivered;
}

qvlogonui::SubmitOutcome BiometricRoadTest::submitPush()
{
    EXPECT_TRUE(laidOutForTheUser()) << screen();
    return submitPushWith(std::nullopt);
}

void BiometricRoadTest::expectDemoSignedInWith(const qvlogonui::SubmitOutcome& outcome,
                                               const std::string& password,
                                               std::uint32_t messageType)
{
    ASSERT_TRUE(outcome.lsa.has_value()) << screen();
    EXPECT_EQ(outcome.lsa->status, 0u) << screen();
    const auto logon = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->messageType, messageType);
    EXPECT_EQ(logon->domain, ".");
    EXPECT_EQ(logon->user, "demo");
    EXPECT_TRUE(logon->password == wideText(password)) << "the kept password is handed out";
    EXPECT_FALSE(passwordTyped()) << "a password was typed in this session";
    EXPECT_EQ(session().signedInUser(), ".\\demo");
}

bool BiometricRoadTest::passwordTyped()
{
    for (const auto& call : session().log().records())
        if (call.direction == qvlogonui::CallDirection::ToModule &&
            call.method == "SetStringValue" && call.fieldId == kPasswordField)
            return true;
    return false;
}

std::string BiometricRoadTest::storedPasswordSids() const
{
    qvtest::RawConnection store(root_.path() + "/ProgramData/Quorvane/.qvdata",
                                qvtest::keyedSetup(nc::getMasterKey()));
    EXPECT_EQ(store.setupResult(), 0);
    return store.text("SELECT group_concat(sid, ' ') FROM userbiometrics");
}

std::string BiometricRoadTest::demoSid() { return qvsim::localAccountSid("demo"); }

}  // namespace qve2e
