// The OATH roads of the demo user with store_seeds on: the first sign-in exchanges the typed
// passcode for the seed at the server and caches it; offline, the cached seed checks the code of
// the machine's time, once; a wrong code, online or against the cached seed, never signs in.
// After each road no log file holds a password, a typed passcode, the API secret or the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/sim/machine.h"
#include "tests/e2e/road_fixture.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

// Common ground of the OATH tests: SetUp brings up the server and a machine that keeps seeds. Each
// test then holds the clock before it computes a passcode, because the expected code is derived
// from the held time.
class OathRoad : public RoadTest {
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        startServer();
        setUpMachine([](nlohmann::json& configuration) { configuration["store_seeds"] = true; });
    }

    // The machine's system time held at `unixSeconds`.
    static void holdSystemTime(std::int64_t unixSeconds)
    {
        // The simulated clock counts ticks, so seconds are multiplied here. The tests divide by
        // the same constant to get seconds back for demoPasscode.
        qvsim::setSystemTime(unixSeconds * kTicksPerSecond);
    }

    // A new session: demo's tile selected and laid out, password and passcode typed, submitted.
    qvlogonui::SubmitOutcome signIn(const std::string& password, const std::string& passcode)
    {
        startSession();
        // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return without a value
        // and do not compile in a function that returns one.
        EXPECT_TRUE(selectDemo());
        return submitTyped(password, passcode);
    }

    // Works on the session already open with a tile laid out, so a test can inspect the tile first
    // and submit afterwards. signIn is the shortcut that also opens the session.
    qvlogonui::SubmitOutcome submitTyped(const std::string& password, const std::string& passcode)
    {
        EXPECT_TRUE(session().type(kPasswordField, wideText(password)));
        EXPECT_TRUE(session().type(kOtpField, wideText(passcode)));
        const auto outcome = session().submit();
        EXPECT_TRUE(outcome.has_value());
        // A submit without an outcome is already recorded as a failure; the default value only
        // lets the caller go on, which is why callers test `lsa` before reading it.
        return outcome.value_or(qvlogonui::SubmitOutcome{});
    }

    // Signs in online with the current code, which caches the seed; the code used.
    std::string firstSignIn()
    {
        holdSystemTime(realUnixSeconds());
        const std::string code = demoPasscode(qvsim::systemTime() / kTicksPerSecond);
        const auto outcome = signIn(kDemoPassword, code);
        // The `&&` keeps a missing LSA answer from being dereferenced; it counts as a failed
        // sign-in instead.
        EXPECT_TRUE(outcome.lsa && outcome.lsa->status == 0) << "the first sign-in failed";
        // Handed back so that the caller can search the logs for this code too.
        return code;
    }
};

TEST_F(OathRoad, FirstSignInOffersOnlyTheTimedPasscodeAndCachesTheSeed)
{
    holdSystemTime(realUnixSeconds());
    startSession();
    ASSERT_TRUE(selectDemo());
    EXPECT_EQ(field(kMethodsField).items, (std::vector<std::string>{"Timed passcode from app"}))
        << screen();
    // Compared as a whole text, so this literal has to follow the module's wording character by
    // character.
    const std::string firstLogin =
        "\U0001F4A1 Please login for the first time to enable additonal authentication factors";
    bool noticeShown = false;
    // Kept in a local because the loop walks a member inside it; were tiles() to return by value,
    // looping over the call directly would leave the range dangling before C++23.
    const auto tiles = session().tiles();
    // The notice is looked for in whichever field carries it, and a hidden field with the right
    // text does not count, since the user would not see it.
    for (const auto& view : tiles.at(*session().selectedTile()).fields)
        noticeShown = noticeShown || (view.state != CPFS_HIDDEN && view.text == firstLogin);
    EXPECT_TRUE(noticeShown);

    const std::string code = demoPasscode(qvsim::systemTime() / kTicksPerSecond);
    const auto outcome = submitTyped(kDemoPassword, code);
    EXPECT_EQ(outcome.statusMessages, (std::vector<std::string>{"Connecting..."}));
    EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_TRUE(outcome.lsa.has_value());
    EXPECT_EQ(outcome.lsa->status, 0u);
    EXPECT_EQ(outcome.reportResult, S_OK);

    const auto seedRequests = bodiesTo(Endpoint::RetrieveSeed);
    ASSERT_EQ(seedRequests.size(), 1u);
    // The search runs over the serialized body, so it does not depend on the key that holds the
    // value. A password with a quote or backslash would need another check, as JSON escapes those.
    EXPECT_NE(seedRequests[0].dump().find(kDemoPassword), std::string::npos);
    EXPECT_NE(seedRequests[0].dump().find(code), std::string::npos);
    EXPECT_TRUE(logged("DEBUG", "Saving oath settings for id oath1"));
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "OATH", "demo"}}));
    // The session ends before the logs are searched, so that lines written while it closes are
    // covered as well.
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, code, kApiSecret, kDemoSeed});
}

TEST_F(OathRoad, OfflineTheCachedSeedSignsInWithTheCodeOfTheMachinesTimeOnce)
{
    const std::string firstCode = firstSignIn();
    stopServer();
    // The division comes first, so 60 is in seconds: a clock held at 1700000000 s moves to
    // 1700000060 s. The later time matters because a passcode that was already used is refused, as
    // the second attempt below shows.
    const std::int64_t later = qvsim::systemTime() / kTicksPerSecond + 60;
    holdSystemTime(later);
    const std::string code = demoPasscode(later);

    startSession();
    ASSERT_TRUE(selectDemo());
    EXPECT_EQ(field(kMethodsField).items, (std::vector<std::string>{"Timed passcode from app"}));
    EXPECT_EQ(field(kBottomWarningField).text, "\u26A0No online server available");
    auto outcome = submitTyped(kDemoPassword, code);
    ASSERT_TRUE(outcome.lsa.has_value());
    EXPECT_EQ(outcome.lsa->status, 0u);

    // Same code at the same held time: only its earlier use differs from the sign-in that just
    // succeeded, so the refusal cannot come from the code having expired.
    outcome = signIn(kDemoPassword, code);
    EXPECT_EQ(outcome.response, CPGSR_NO_CREDENTIAL_FINISHED);
    // rfind with position 0 can match only at the start, so this is a prefix test; text after the
    // prefix is left open.
    EXPECT_EQ(outcome.statusText.rfind("Passcode has been previously used", 0), 0u)
        << outcome.statusText;
    EXPECT_FALSE(outcome.lsa.has_value());
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, firstCode, code, kApiSecret, kDemoSeed});
}

// A wrong passcode never signs in: the tile hands out a logon with a random password, never
// demo's, which the LSA rejects.
void expectRandomPasswordRejected(const qvlogonui::SubmitOutcome& outcome,
                                  const qvlogonui::SecretBytes& block)
{
    EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    const auto logon = readPackedLogon(block);
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->user, "demo");
    EXPECT_FALSE(logon->password.empty());
    EXPECT_FALSE(logon->password == u"Demo-Passw0rd");
    // A failed ASSERT leaves only this helper; the checks that follow the call in the test still
    // run.
    ASSERT_TRUE(outcome.lsa.has_value());
    EXPECT_EQ(outcome.lsa->status, 0xC000006Du);
}

TEST_F(OathRoad, AWrongPasscodeOnlineIsRefusedAtTheSeedExchangeAndNeverSignsIn)
{
    holdSystemTime(realUnixSeconds());
    const std::string right = demoPasscode(qvsim::systemTime() / kTicksPerSecond);
    // Always differs from the right code: if that happens to be 000000 the wrong one is 111111,
    // otherwise it is 000000.
    const std::string wrong = right == "000000" ? "111111" : "000000";
    const auto outcome = signIn(kDemoPassword, wrong);

    // The wrong code does travel to the server once; the refusal is the server's answer and not a
    // check made beforehand.
    EXPECT_EQ(bodiesTo(Endpoint::RetrieveSeed).size(), 1u);
    const auto lines = moduleLog();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const qvtest::LogLine& line) {
        return line.level == "ERROR" &&
               line.text.find("Failed to validate OTP remotely: valid_otp=0.") != std::string::npos;
    })) << screen();
    expectRandomPasswordRejected(outcome, session().lastSerializationBytes());
    EXPECT_FALSE(session().signedInUser().has_value());
    // The server hears of the failed attempt as aborted, and the whole-list comparison rules out a
    // success entry beside it.
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"aborted", "OATH", "demo"}}));
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, wrong, kApiSecret, kDemoSeed});
}

TEST_F(OathRoad, AWrongPasscodeAgainstTheCachedSeedOfflineNeverSignsIn)
{
    const std::string firstCode = firstSignIn();
    stopServer();
    const std::int64_t later = qvsim::systemTime() / kTicksPerSecond + 60;
    holdSystemTime(later);
    const std::string right = demoPasscode(later);
    const std::string wrong = right == "000000" ? "111111" : "000000";

    const auto outcome = signIn(kDemoPassword, wrong);
    const auto lines = moduleLog();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const qvtest::LogLine& line) {
        // "locally" is what sets this road apart from the online one, whose line says "remotely":
        // the cached seed made the decision.
        return line.level == "ERROR" &&
               line.text.find("Failed to validate OTP locally: valid_otp=0") != std::string::npos;
    })) << screen();
    expectRandomPasswordRejected(outcome, session().lastSerializationBytes());
    EXPECT_FALSE(session().signedInUser().has_value());
    endSession();
    // Both typed codes are searched for, the one that cached the seed and the wrong one.
    expectNoSecretInTheLogs({kDemoPassword, firstCode, wrong, kApiSecret, kDemoSeed});
}

}  // namespace
}  // namespace qve2e
