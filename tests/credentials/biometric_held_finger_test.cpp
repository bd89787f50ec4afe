// A finger held at the seams between what it looked at and what it does, while LogonUI's other
// thread moves the user to another tile: whatever the order, nothing is started for the tile the
// user left (no load, no password put back on the account, no auto-submit), and a load that runs
// when the user leaves asks LogonUI to submit nothing. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/sim/biometrics.h"
#include "platform/sim/seams.h"
#include "runtime/seams.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tests/credentials/biometric_tile_fixture.h"

namespace qvtest::mfa {
namespace {

using namespace std::chrono_literals;

class BiometricHeldFingerTest : public BiometricTileTest {
protected:
    void SetUp() override
    {
        BiometricTileTest::SetUp();
        // The password alone signs demo in: his finger's load ends by asking for an auto-submit.
        otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
        install();
        storeDemoPassword(demoSid_, kDemoPasswordWide);
    }

    // Nothing is left of the finger on the tile the user left.
    void expectNothingStartedFor(kestrov::BiometricCredential& tile)
    {
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        EXPECT_TRUE(owner_.autoSubmits().empty()) << "LogonUI was asked to submit the tile left";
        EXPECT_TRUE(cachedDemo()->GetPasswordFor(tile.getId()).empty())
            << "the stored password is on demo for the tile left";
        EXPECT_FALSE(tile.selectionSequence().has_value());
        EXPECT_TRUE(notListening());
    }
};

// Where the finger is held, and whether its tile is still selected by the time it is let go.
struct HeldFingerRow {
    const char* name;
    const char* seam;
};

class FingerHeldWhileDeselected : public BiometricHeldFingerTest,
                                  public ::testing::WithParamInterface<HeldFingerRow> {};

// demo's finger is held at the seam while LogonUI deselects the fingerprint tile on its other
// thread; let go, the finger starts nothing for the tile the user left.
TEST_P(FingerHeldWhileDeselected, StartsNothingForTheTileLeft)
{
    kestrov::BiometricCredential& finger = listeningDemoTile();
    qvlogonui::TileDriver& logonUI = passwordDriver();
    const char* seam = GetParam().seam;
    qvsim::holdSeam(seam, 1);
    auto touched = std::async(std::launch::async, [&] { return qvsim::touchFingerprint(demoSid_); });
    ASSERT_TRUE(qvsim::waitUntilSeamHeld(seam)) << "the finger never came to its seam";
    // The deselection may wait for the held finger's drawing (it resets the tile under the same
    // lock): it runs on LogonUI's other thread, and the finger is let go once it has either
    // returned or begun to wait.
    auto deselecting = std::async(std::launch::async, [&] { return logonUI.deselect(); });
    ASSERT_TRUE(eventually([&] {
        return isReady(deselecting) || !finger.selectionSequence().has_value();
    })) << "the deselection never wrote the record";
    qvsim::releaseSeam(seam);
    ASSERT_EQ(deselecting.wait_for(60s), std::future_status::ready) << "the deselection hangs";
    EXPECT_EQ(deselecting.get(), S_OK);
    ASSERT_EQ(touched.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(touched.get(), 1u);
    expectNothingStartedFor(finger);
}

INSTANTIATE_TEST_SUITE_P(
    Seams, FingerHeldWhileDeselected,
    ::testing::Values(HeldFingerRow{"AfterTheCallbacksLook", nc::seams::kFingerLooked},
                      HeldFingerRow{"BetweenTheDrawingAndTheLoad", nc::seams::kFingerDrawn}),
    [](const auto& info) { return std::string(info.param.name); });

// demo's finger started the load; LogonUI moves the user to another tile while the server holds
// the load's answer. The load ends and lays the tile out, and asks LogonUI to submit nothing.
TEST_F(BiometricHeldFingerTest, ALoadThatEndsAfterTheUserLeftAsksForNoAutoSubmit)
{
    kestrov::BiometricCredential& finger = listeningDemoTile();
    qvlogonui::TileDriver& logonUI = passwordDriver();
    const auto held = std::make_shared<flow::Gate>();
    server_->setEndpointScript(qvtestidp::Endpoint::Adaptive, flow::heldBy(held), 1);
    touch(demoSid_);
    ASSERT_TRUE(held->holds(1)) << "the finger's load never asked the server";
    EXPECT_EQ(logonUI.deselect(), S_OK);
    held->open();
    ASSERT_TRUE(eventually([&] { return !finger.hasPendingBackgroundTask(); }));
    EXPECT_TRUE(owner_.autoSubmits().empty()) << "LogonUI was asked to submit the tile left";

    // Back on the tile, the next finger signs in as ever.
    ASSERT_EQ(logonUI.select(), S_OK);
    ASSERT_TRUE(listening());
    ASSERT_TRUE(listeningTaskOver(finger));
    touch(demoSid_);
    EXPECT_TRUE(eventually([&] { return owner_.autoSubmits().size() == 1; }));
}

// demo's finger took his kept password and the password alone signs him in. His Submit is held
// once the last judgement of that password passed and before the block is packed, while a refusal
// elsewhere deletes the very password from storage. The two are ordered: the delete waits until
// the block is packed (which then carries the password storage kept when it was packed), and
// never lands between the judgement and the packing.
TEST_F(BiometricHeldFingerTest, ADeleteNeverLandsBetweenTheLastJudgementAndThePacking)
{
    kestrov::BiometricCredential& finger = listeningDemoTile();
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return !finger.hasPendingBackgroundTask(); }));
    qvlogonui::TileDriver& logonUI = passwordDriver();
    ScriptedStatusSink status;
    ASSERT_EQ(logonUI.connect(&status), S_OK);

    qvsim::holdSeam(nc::seams::kSerializationJudged, 1);
    auto serializing = std::async(std::launch::async, [&] { return logonUI.getSerialization(); });
    ASSERT_TRUE(qvsim::waitUntilSeamHeld(nc::seams::kSerializationJudged))
        << "the serialization never came to pack";
    const std::size_t contended = qvsim::seamCount(nc::seams::kKeptSecretsContended);
    auto deleting = std::async(std::launch::async, [&] {
        return kestrov::ncryptutil::DeleteUserBiometricSecretIf(demoSid_,
                                                                wide(kDemoPasswordWide));
    });
    ASSERT_TRUE(eventually([&] {
        return isReady(deleting) ||
               qvsim::seamCount(nc::seams::kKeptSecretsContended) > contended;
    })) << "the delete neither ended nor waited";
    const bool deletedBeforeThePacking = isReady(deleting);
    qvsim::releaseSeam(nc::seams::kSerializationJudged);
    ASSERT_EQ(serializing.wait_for(60s), std::future_status::ready);
    const qvlogonui::SerializationAnswer answer = serializing.get();
    ASSERT_EQ(deleting.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(deleting.get()) << "the kept password was not deleted";
    EXPECT_FALSE(deletedBeforeThePacking && answer.blockHandedOut)
        << "the block carries a password deleted after it was judged";
    EXPECT_FALSE(deletedBeforeThePacking) << "the delete did not wait for the packing";
}

}  // namespace
}  // namespace qvtest::mfa
