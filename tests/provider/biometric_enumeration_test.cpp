// The biometric tiles of the enumeration, with passwordless sign-in on, a fingerprint reader and a
// face camera, and demo enrolled for both: one tile per kind next to demo's password tile, with
// makers of the test's own that fail for chosen kinds or users; the default tile after a
// biometric sign-in; and the tiles an enumeration drops, which listen no more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "credentials/biometric_credential.h"
#include "credentials/error_credential.h"
#include "credentials/other_user_credential.h"
#include "platform/ole32.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/registry.h"
#include "platform/sim/seams.h"
#include "platform/winbio.h"
#include "runtime/seams.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/preferences.h"
#include "tests/provider/enumeration_fixture.h"
#include "tiles/field_ids.h"
#include "tests/provider/failing_biometric_tile_maker.h"
#include "tests/provider/failing_password_tile_maker.h"

namespace {

using biometrics::winbio::DeviceType;
using qvtest::enumeration::Count;
using qvtest::enumeration::EnumerationTest;

class BiometricEnumerationTest : public EnumerationTest {
protected:
    void SetUp() override
    {
        EnumerationTest::SetUp();
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 2);
        qvsim::setBiometricEnrolment(demoSid_,
                                     WINBIO_TYPE_FINGERPRINT | WINBIO_TYPE_FACIAL_FEATURES);
    }
    void TearDown() override
    {
        qvtest::setFailingBiometricKinds({});
        qvtest::setFailingPasswordTiles({});
        EnumerationTest::TearDown();
    }

    void startDemo() { start(CPUS_LOGON, {"demo"}, {{"passwordless_enabled", true}}); }

    // The listed fingerprint tile; none without one.
    std::shared_ptr<kestrov::Credential> fingerprintTile()
    {
        for (const auto& tile : tiles())
            if (auto* bio = dynamic_cast<kestrov::BiometricCredential*>(tile.get());
                bio != nullptr && bio->mode() == DeviceType::Fingerprint)
                return tile;
        return nullptr;
    }
    // The identifications pending at the framework: one per listening fingerprint tile.
    static std::size_t identifications()
    {
        return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY);
    }

    // Each tile as "biometric <method> <image> <user>", "password <user>", "other user " (a typed
    // user's tile) or "error ".
    std::vector<std::string> described()
    {
        std::vector<std::string> texts;
        for (const auto& tile : tiles()) {
            std::string text;
            if (auto* bio = dynamic_cast<kestrov::BiometricCredential*>(tile.get()))
                text = "biometric " + std::to_string(static_cast<int>(bio->getAuthMethod())) +
                       " " + std::to_string(bio->_getTileImageId());
            else if (dynamic_cast<kestrov::OtherUserCredential*>(tile.get()) != nullptr)
                text = "other user";
            else if (isPasswordTile(tile))
                text = "password";
            else if (dynamic_cast<kestrov::ErrorCredential*>(tile.get()) != nullptr)
                text = "error";
            else
                text = "other";
            texts.push_back(text + " " + userOf(tile));
        }
        return texts;
    }
};

// One tile per kind, fingerprint first; a kind whose tile fails adds nothing, and one kind made is
// enough for demo to count as shown.
TEST_F(BiometricEnumerationTest, OneTilePerKindAndFailingKindsAddNothing)
{
    struct Case {
        const char* name;
        std::set<DeviceType> failing;
        std::vector<std::string> tiles;
    };
    const std::vector<Case> cases = {
        {"both made", {},
         {"password .\\demo", "biometric 3 120 .\\demo", "biometric 2 121 .\\demo"}},
        {"the fingerprint tile failing", {DeviceType::Fingerprint},
         {"password .\\demo", "biometric 2 121 .\\demo"}},
        {"both failing", {DeviceType::Fingerprint, DeviceType::Facial}, {"password .\\demo"}},
    };
    startDemo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::setFailingBiometricKinds(c.failing);
        qvtest::StderrCapture capture;
        const Count answer = enumerate();
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(described(), c.tiles);
        for (const auto& tile : tiles())
            if (dynamic_cast<kestrov::BiometricCredential*>(tile.get()) != nullptr) {
                const std::string method =
                    tile->_getTileImageId() == 120 ? "Fingerprint" : "Facial";
                EXPECT_TRUE(has(lines(capture), "INFO",
                                "Adding Biometric " + method + " credential for user '.\\demo' (Id=" +
                                    tile->getId() + ")"));
            }
    }
}

// demo's password tile failing: the biometric tiles stand for him, and only when they fail too
// does the enumeration end on the error tile, with the last creation's result logged.
TEST_F(BiometricEnumerationTest, TheErrorTileOnlyWhenNoTileOfDemoWasMade)
{
    qvtest::setFailingPasswordTiles({"demo"});
    startDemo();
    qvtest::setFailingBiometricKinds({DeviceType::Fingerprint});
    EXPECT_EQ(enumerate().hr, S_OK);
    EXPECT_EQ(described(), std::vector<std::string>{"biometric 2 121 .\\demo"});

    qvtest::setFailingBiometricKinds({DeviceType::Fingerprint, DeviceType::Facial});
    qvtest::StderrCapture capture;
    EXPECT_EQ(enumerate().hr, S_OK);
    EXPECT_EQ(described(), std::vector<std::string>{"error "});
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "User credentials could not be loaded: " +
                        std::to_string(static_cast<int>(E_FAIL))));
}

// The same failures where the situation adds the tile of a typed user (a workgroup computer that
// hides the last user name): that tile is shown and the error tile is not added.
TEST_F(BiometricEnumerationTest, AnOtherUserTileStandsInsteadOfTheErrorTile)
{
    qvsim::setRegistryDword(qvsim::SYSTEM_POLICIES_KEY, "DontDisplayLastUserName", 1);
    qvtest::setFailingPasswordTiles({"demo"});
    qvtest::setFailingBiometricKinds({DeviceType::Fingerprint, DeviceType::Facial});
    startDemo();
    qvtest::StderrCapture capture;
    EXPECT_EQ(enumerate().hr, S_OK);
    EXPECT_EQ(described(), std::vector<std::string>{"other user "});
    EXPECT_FALSE(has(lines(capture), "ERROR",
                     "There are no credentials to display. Trying to add an ErrorCredential..."));
}

// A unit of neither kind: passwordless counts as usable, but no kind is offered and nothing is
// added.
TEST_F(BiometricEnumerationTest, NoKindOfferedAddsNothing)
{
    qvsim::removeBiometricUnits();
    qvsim::addBiometricUnit(WINBIO_TYPE_VOICE, 3);
    startDemo();
    EXPECT_EQ(enumerate().hr, S_OK);
    EXPECT_EQ(described(), std::vector<std::string>{"password .\\demo"});
}

// After a sign-in on a biometric tile the next enumeration defaults to that user's tile of the
// same kind.
TEST_F(BiometricEnumerationTest, TheNextDefaultIsTheTileOfTheKindUsed)
{
    startDemo();
    for (const DWORD used : {DWORD{1}, DWORD{2}}) {
        SCOPED_TRACE(used);
        ASSERT_EQ(enumerate().hr, S_OK);
        auto* tile = dynamic_cast<kestrov::MFACredential*>(tiles().at(used).get());
        ASSERT_NE(tile, nullptr);
        tile->_storeLastUsedAuthMethod();
        nc::Preferences().SetLastAuthenticatedUserSid(demoSid_);
        const Count next = enumerate();
        EXPECT_EQ(next.hr, S_OK);
        EXPECT_EQ(next.defaultTile, used);
        EXPECT_EQ(next.autoLogon, FALSE);
    }
}

// LogonUI selected demo's fingerprint tile, enumerated anew (the provider made new tiles) and
// selected the new fingerprint tile, with no SetDeselected of the old one, which it still holds:
// the old tile is no longer the provider's to select, stops listening and takes no finger. A
// SetSelected refused for its null pointer changes nothing: the new tile stays the one selected,
// and listening.
TEST_F(BiometricEnumerationTest, ATileOfAnEarlierEnumerationTakesNoFinger)
{
    startDemo();
    kestrov::ncryptutil::StoreUserBiometricSecret(demoSid_, nc::SecureWString(u"demo-pw-1", 9));
    ASSERT_EQ(enumerate().hr, S_OK);
    const std::shared_ptr<kestrov::Credential> earlier = fingerprintTile();
    ASSERT_NE(earlier, nullptr);
    BOOL autoLogon = FALSE;
    ASSERT_EQ(earlier->SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] { return identifications() == 1; }));

    ASSERT_EQ(enumerate().hr, S_OK);
    const std::shared_ptr<kestrov::Credential> later = fingerprintTile();
    ASSERT_NE(later, nullptr);
    ASSERT_NE(later, earlier);
    EXPECT_TRUE(qvtest::eventually([&] { return identifications() == 0; }))
        << "the tile the enumeration dropped listens";
    ASSERT_EQ(later->SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] { return identifications() == 1; }));

    EXPECT_EQ(tiles().at(0)->SetSelected(nullptr), E_INVALIDARG);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_TRUE(later->selectionSequence().has_value());
    EXPECT_FALSE(tiles().at(0)->selectionSequence().has_value());
    EXPECT_EQ(qvsim::touchFingerprint(demoSid_), 1u)
        << "the finger reached the dropped tile, or the refused selection stopped the reader";
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_FALSE(earlier->hasPendingBackgroundTask()) << "the dropped tile took the finger";
    EXPECT_TRUE(qvtest::eventually([&] { return !later->hasPendingBackgroundTask(); }));
}

// LogonUI selected demo's fingerprint tile and enumerates anew; the enumeration is held once it
// swapped the provider's list, before it lets the old one go, while LogonUI's other thread selects
// the new list's fingerprint tile. The record no longer names the old tile when the enumeration
// looks, so that selection's own telling must reach the old tile, which the provider no longer
// lists: it stops listening, and one identification is pending, the new tile's.
TEST_F(BiometricEnumerationTest, ATileDroppedWhileAnotherIsSelectedDuringTheEnumerationStopsListening)
{
    startDemo();
    kestrov::ncryptutil::StoreUserBiometricSecret(demoSid_, nc::SecureWString(u"demo-pw-1", 9));
    ASSERT_EQ(enumerate().hr, S_OK);
    const std::shared_ptr<kestrov::Credential> earlier = fingerprintTile();
    ASSERT_NE(earlier, nullptr);
    BOOL autoLogon = FALSE;
    ASSERT_EQ(earlier->SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] { return identifications() == 1; }));

    qvsim::holdSeam(nc::seams::kEnumerationSwapped, 1);
    auto enumerating = std::async(std::launch::async, [&] { return enumerate().hr; });
    ASSERT_TRUE(qvsim::waitUntilSeamHeld(nc::seams::kEnumerationSwapped))
        << "the enumeration never came to let the old list go";
    const std::shared_ptr<kestrov::Credential> later = fingerprintTile();
    ASSERT_NE(later, nullptr);
    ASSERT_NE(later, earlier);
    EXPECT_EQ(later->SetSelected(&autoLogon), S_OK);
    qvsim::releaseSeam(nc::seams::kEnumerationSwapped);
    ASSERT_EQ(enumerating.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(enumerating.get(), S_OK);

    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_TRUE(qvtest::eventually([&] {
        return identifications() == 1 &&
               !dynamic_cast<kestrov::BiometricCredential&>(*earlier).isListening();
    })) << "the dropped tile listens beside the new one";
    EXPECT_TRUE(dynamic_cast<kestrov::BiometricCredential&>(*later).isListening());
    EXPECT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_FALSE(earlier->hasPendingBackgroundTask()) << "the dropped tile took the finger";
    EXPECT_TRUE(qvtest::eventually([&] { return !later->hasPendingBackgroundTask(); }));
}

// Tiles of an earlier enumeration that LogonUI still holds are the provider's tiles all the same:
// selected again and then left for a tile of the new list, the earlier fingerprint tile stops
// listening; and when demo's change state ends, the earlier password tile that LogonUI selected
// again while the state held leaves its change screen.
TEST_F(BiometricEnumerationTest, ATileOfAnEarlierEnumerationIsToldOfASelectionMovedAndOfAChangesEnd)
{
    startDemo();
    kestrov::ncryptutil::StoreUserBiometricSecret(demoSid_, nc::SecureWString(u"demo-pw-1", 9));
    const auto indexOf = [&](bool fingerprint) -> DWORD {
        const auto listed = tiles();
        for (DWORD i = 0; i < listed.size(); ++i) {
            auto* bio = dynamic_cast<kestrov::BiometricCredential*>(listed[i].get());
            if (fingerprint ? bio != nullptr && bio->mode() == DeviceType::Fingerprint
                            : isPasswordTile(listed[i]) && userOf(listed[i]) == ".\\demo")
                return i;
        }
        ADD_FAILURE() << "no such tile";
        return 0;
    };
    ASSERT_EQ(enumerate().hr, S_OK);
    qvlogonui::TileDriver& earlierFingerprint = take(indexOf(true));
    const std::shared_ptr<kestrov::Credential> earlierPasswordTile = tiles().at(indexOf(false));
    qvlogonui::TileDriver& earlierPassword = take(indexOf(false));
    ASSERT_EQ(enumerate().hr, S_OK);
    qvlogonui::TileDriver& laterPassword = take(indexOf(false));

    // LogonUI selects the earlier fingerprint tile, then a tile of the new list.
    ASSERT_EQ(earlierFingerprint.select(), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] { return identifications() == 1; }));
    ASSERT_EQ(laterPassword.select(), S_OK);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_TRUE(qvtest::eventually([&] { return identifications() == 0; }))
        << "the earlier fingerprint tile listens while another tile is selected";

    // demo's password must change; LogonUI selects the earlier password tile: his change screen.
    const std::shared_ptr<kestrov::User> demo = earlierPasswordTile->getUser();
    ASSERT_NE(demo, nullptr);
    provider_->enterOnUserChangePasswordState(demo);
    ASSERT_EQ(earlierPassword.select(), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] {
        return earlierPassword.shown(toIndex(kestrov::FieldId::NewPassword)).state ==
               CPFS_DISPLAY_IN_SELECTED_TILE;
    })) << "the earlier tile did not show demo's change screen";
    ASSERT_TRUE(qvtest::eventually([&] { return !earlierPasswordTile->hasPendingBackgroundTask(); }));
    // His change is accepted on a tile of the new list: the state ends, and every tile is told.
    provider_->leaveUserChangePasswordState();
    provider_->changePasswordStateEnded(demo);
    EXPECT_TRUE(qvtest::eventually([&] {
        return earlierPassword.shown(toIndex(kestrov::FieldId::NewPassword)).state !=
               CPFS_DISPLAY_IN_SELECTED_TILE;
    })) << "the earlier tile keeps the change screen after the state ended";
    EXPECT_TRUE(qvtest::eventually([&] { return !earlierPasswordTile->hasPendingBackgroundTask(); }));
}

}  // namespace
