// The biometric tiles on demo's sign-in machine (demo local with his push, CORP\alice, the test
// identity server on loopback, the simulated LSA) with a fingerprint reader and a face camera in
// the simulated framework, demo enrolled for both. Tiles are made directly on a recording provider
// face and driven through the LogonUI stand-in's tile driver; the framework's completions come on
// its own thread. At the end every tile is released and no framework session or result is left.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "credentials/biometric_credential.h"
#include "credentials/biometric_other_user_credential.h"
#include "identity/user_cache/user_manager.h"
#include "platform/sim/biometrics.h"
#include "platform/winbio.h"
#include "storage/data_store.h"
#include "storage/user_biometrics_table.h"
#include "tests/credentials/demo_sign_in_fixture.h"
#include "tests/credentials/recording_owner.h"

namespace qvtest::mfa {

using biometrics::winbio::DeviceType;
using biometrics::winbio::WinBioEvent;

// demo's password on the machine, as the tests keep it stored for him.
inline const std::u16string kDemoPasswordWide = u"Demo-Pa55word";

inline const std::string kCrossMark = "\u274C";
inline const std::string kEye = "\U0001F441 ";
inline const std::string kWavingHand = "\U0001F44B ";
inline const std::string kWaitingForDevice =
    kHourglass + "Waiting for your biometric device to be ready...";
inline const std::string kScanFinger = kLightBulb + "Scan your fingerprint to continue";
inline const std::string kLookAtCamera = kLightBulb + "Look directly to your camera to continue";
inline const std::string kUsePasswordFirst =
    kWarning +
    "You will need to use your password for the first time to enable biometric "
    "recognition.\nPlease select another credential";
inline const std::string kNotRecognized =
    kCrossMark + "Your biometrics couldn't be recognized. Try again.";
inline const std::string kDidNotMatch = kCrossMark + "Your biometric did not not match";
inline const std::string kOnlySignedInUser =
    "This computer is locked. Only the signed-in user can unlock the computer.";
inline const std::string kNotAvailable =
    kWarning +
    "Biometric login not available at the moment. Please try again later.\nIf the problem "
    "persists contact your administrator.";
inline const std::string kTryAgainLink = kLightBulb + "Try biometric recognition again";
inline const std::string kHelloDemo = kWavingHand + "Hello, .\\demo";
inline const std::string kFingerprintDeviceError =
    kWarning + "Couldn't turn on the fingerprint reader.\nPlease select another credential";

// A biometric tile (of class Base) whose listening task's starts the test sees: each is counted
// at its seam, and the next one can be held there behind a gate until the test opens it.
template <typename Base>
class HeldListening final : public Base {
public:
    using Base::Base;
    // The listening task may be at the seam: the teardown joins it before this class goes.
    ~HeldListening() override { this->_endBiometrics(); }

    // The next start waits behind `gate` (once).
    void holdNextStart(std::shared_ptr<flow::Gate> gate)
    {
        const std::lock_guard lock(mutex_);
        held_ = std::move(gate);
    }
    std::atomic<int> listeningStarts{0};

    void _beforeListeningStarts() override
    {
        ++listeningStarts;
        std::shared_ptr<flow::Gate> held;
        {
            const std::lock_guard lock(mutex_);
            held = std::exchange(held_, {});
        }
        if (held) held->wait();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<flow::Gate> held_;
};
using HeldListeningTile = HeldListening<kestrov::BiometricCredential>;
using HeldAnyoneTile = HeldListening<kestrov::BiometricOtherUserCredential>;

class BiometricTileTest : public DemoSignInTest {
protected:
    void SetUp() override
    {
        DemoSignInTest::SetUp();
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 2);
        qvsim::setBiometricEnrolment(demoSid_,
                                     WINBIO_TYPE_FINGERPRINT | WINBIO_TYPE_FACIAL_FEATURES);
        qvsim::setBiometricEnrolment(flow::kAliceSid, WINBIO_TYPE_FINGERPRINT);
    }

    void TearDown() override
    {
        for (qvlogonui::TileDriver* driver : biometricDrivers_)
            if (!driver->finish().released) driver->release();
        qvsim::releaseBiometricCloseCompletions();
        EXPECT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u) << "a framework session was left open";
        EXPECT_EQ(qvsim::liveWinBioResults(), 0u) << "a result was not given back";
        EXPECT_FALSE(kestrov::BiometricCredential::identificationInProgress());
        DemoSignInTest::TearDown();
    }

    // demo's protected password for biometric logon becomes `password`.
    static void storeDemoPassword(const std::string& sid, const std::u16string& password)
    {
        kestrov::ncryptutil::StoreUserBiometricSecret(sid, wide(password));
    }
    static void deleteStoredPassword(const std::string& sid)
    {
        nc::DataStore store;
        nc::UserBiometricsTable(store, sid).DeleteBiometricInfo();
    }

    // demo as the process's user cache hands him out (the object every tile of his shares).
    static std::shared_ptr<kestrov::User> cachedDemo()
    {
        return nc::win::UserManager::getInstance().getUserFromAlias(".\\demo");
    }

    // A tile made by the credential factory on the recording owner, advised, with a driver of its
    // own (the latest one); not selected.
    template <typename Tile, typename... Arguments>
    Tile& makeBiometricTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, Arguments&&... arguments)
    {
        auto [tile, hr] = kestrov::Credential::create<Tile>(
            cpus, DWORD{0}, static_cast<kestrov::CredentialOwner*>(&owner_),
            std::forward<Arguments>(arguments)...);
        EXPECT_EQ(hr, S_OK);
        biometricDrivers_.push_back(&drive(*tile));
        EXPECT_EQ(passwordDriver().advise(), S_OK);
        return *tile;
    }

    // demo's fingerprint (or face) tile, selected and listening, its listening task over.
    template <typename Tile = kestrov::BiometricCredential>
    Tile& listeningDemoTile(DeviceType mode = DeviceType::Fingerprint,
                            CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        Tile& tile = makeBiometricTile<Tile>(cpus, cachedDemo(), mode);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_TRUE(listening(mode));
        EXPECT_TRUE(listeningTaskOver(tile));
        return tile;
    }
    static bool listeningTaskOver(kestrov::BiometricCredential& tile)
    {
        return eventually([&] { return tile.listeningTaskStatus() == 2; });
    }

    static std::uint32_t operationOf(DeviceType mode)
    {
        return mode == DeviceType::Fingerprint ? WINBIO_OPERATION_IDENTIFY
                                               : WINBIO_OPERATION_MONITOR_PRESENCE;
    }
    // Waits (bounded) until the framework has an identification (or a presence watch) pending.
    static bool listening(DeviceType mode = DeviceType::Fingerprint)
    {
        return eventually([&] { return qvsim::pendingBiometricOperations(operationOf(mode)) == 1; });
    }
    static bool notListening(DeviceType mode = DeviceType::Fingerprint)
    {
        return eventually([&] { return qvsim::pendingBiometricOperations(operationOf(mode)) == 0; });
    }
    // Touches the reader and waits until the framework delivered what followed.
    static void touch(const std::string& sid)
    {
        ASSERT_EQ(qvsim::touchFingerprint(sid), 1u);
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    }

    // Waits (bounded) until field `id` of the latest tile reads `text`.
    bool reads(FieldId id, const std::string& text)
    {
        return eventually([&] { return textOf(id) == text; });
    }
    // The texts the tile sent for field `id`, in order.
    std::vector<std::string> textsSentTo(FieldId id)
    {
        std::vector<std::string> texts;
        for (const auto& record : passwordDriver().log().records())
            if (record.direction == qvlogonui::CallDirection::ToHost &&
                record.method == "SetFieldString" && record.fieldId == toIndex(id))
                texts.push_back(record.arguments);
        return texts;
    }
    bool sentTo(FieldId id, const std::string& part)
    {
        for (const std::string& text : textsSentTo(id))
            if (text.find(part) != std::string::npos) return true;
        return false;
    }

    RecordingOwner owner_;

private:
    std::vector<qvlogonui::TileDriver*> biometricDrivers_;
};

}  // namespace qvtest::mfa
