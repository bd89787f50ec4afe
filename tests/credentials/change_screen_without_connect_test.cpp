// GetSerialization on the change screen of an attempt LogonUI never connected. demo's tile in the
// change-password state (his password tile, the "Other user" tile with his name typed, his
// fingerprint tile) gets a Submit's Connect, and LogonUI selects the tile anew before it asks for
// the serialization, which thus runs on the new selection's attempt: the change screen again,
// with no Connect of its own. Whether its change fields are empty or hold the passwords, that
// attempt has nothing to finish: it hands Windows no change request, shows no text, draws
// nothing, starts no load and no listening, and the state stays.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "credentials/other_user_credential.h"
#include "platform/sim/lsa.h"
#include "tests/credentials/biometric_tile_fixture.h"

namespace qvtest::mfa {
namespace {

constexpr NTSTATUS kMustChangeItsPassword = static_cast<NTSTATUS>(0xC0000224u);
const std::string kListeningLaunched =
    "Launching background task: BiometricCredential::_startBiometricListening";

enum class ChangeScreenTile { Password, OtherUser, Fingerprint };

struct UnconnectedChangeCase {
    const char* name;
    ChangeScreenTile tile;
    // The old password (on the fingerprint tile a finger supplies it), the new one and its
    // confirmation are on the screen; else every change field is empty.
    bool typed;
};
void PrintTo(const UnconnectedChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeScreenWithoutConnect : public BiometricTileTest,
                                   public ::testing::WithParamInterface<UnconnectedChangeCase> {
protected:
    // demo signs in on the row's tile with the password he was given, which Windows says must
    // change: the tile ends on its change screen, its owner in the state. Its driver is the
    // latest.
    kestrov::MFACredential& demoOnTheChangeScreen(ChangeScreenTile kind)
    {
        setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
        SignIn first;
        kestrov::MFACredential* tile = nullptr;
        switch (kind) {
        case ChangeScreenTile::Password: {
            installWithProvider({{"version", "v2"}});
            OpenPasswordTile& password = selectPasswordTile(demoAskedForPush(), CPUS_LOGON);
            type(password, FieldId::Password, kDemoPasswordWide);
            first = submit(password, CPUS_LOGON);
            tile = &password;
            break;
        }
        case ChangeScreenTile::OtherUser: {
            otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
            install();
            auto [made, hr] = kestrov::Credential::create<kestrov::OtherUserCredential>(
                CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(&owner_));
            EXPECT_EQ(hr, S_OK);
            drive(*made);
            EXPECT_EQ(passwordDriver().advise(), S_OK);
            EXPECT_EQ(passwordDriver().select(), S_OK);
            type(*made, FieldId::UsernameEdit, u".\\demo");
            ScriptedStatusSink status;
            EXPECT_EQ(passwordDriver().connect(&status), S_OK);
            EXPECT_EQ(passwordDriver().getSerialization().response,
                      CPGSR_NO_CREDENTIAL_NOT_FINISHED);
            type(*made, FieldId::Password, kDemoPasswordWide);
            first = submit(*made, CPUS_LOGON);
            tile = made.get();
            break;
        }
        case ChangeScreenTile::Fingerprint: {
            otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
            install();
            storeDemoPassword(demoSid_, kDemoPasswordWide);
            HeldListeningTile& fingerprint = listeningDemoTile<HeldListeningTile>();
            touch(demoSid_);
            EXPECT_TRUE(eventually([&] { return !fingerprint.hasPendingBackgroundTask(); }));
            first = submit(fingerprint, CPUS_LOGON);
            fingerprint_ = &fingerprint;
            tile = &fingerprint;
            break;
        }
        }
        EXPECT_EQ(first.lsa ? first.lsa->status : 0, kMustChangeItsPassword);
        return *tile;
    }


    HeldListeningTile* fingerprint_ = nullptr;  // the row's tile, where it is the fingerprint tile
};

TEST_P(ChangeScreenWithoutConnect, HandsOutNothingShowsNothingAndStartsNothing)
{
    const UnconnectedChangeCase& c = GetParam();
    kestrov::MFACredential& tile = demoOnTheChangeScreen(c.tile);
    if (HasFailure()) return;
    const std::shared_ptr<kestrov::User> changing = tile.owner()->getChangePasswordUser();
    ASSERT_NE(changing, nullptr);

    // A Submit: its Connect, on the attempt of the change screen.
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    // LogonUI selects the tile anew before it asks for the serialization: a new attempt, the
    // change screen again.
    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    // The fingerprint tile listens for the old password, and a finger brings the new
    // password's fields.
    if (fingerprint_ != nullptr) {
        ASSERT_TRUE(listening());
        ASSERT_TRUE(listeningTaskOver(*fingerprint_));
        if (c.typed) {
            touch(demoSid_);
            ASSERT_FALSE(cachedDemo()->GetPassword().empty()) << "the finger supplied nothing";
        }
    } else if (c.typed) {
        type(tile, FieldId::Password, kDemoPasswordWide);
    }
    if (fingerprint_ == nullptr || c.typed) {
        ASSERT_TRUE(isShown(FieldId::NewPassword));
        ASSERT_TRUE(isShown(FieldId::ConfirmPassword));
    }
    if (c.typed) {
        type(tile, FieldId::NewPassword, u"Fresh-Pa55word");
        type(tile, FieldId::ConfirmPassword, u"Fresh-Pa55word");
    }
    const int startsBefore = fingerprint_ != nullptr ? fingerprint_->listeningStarts.load() : 0;
    const std::size_t identificationsBefore =
        qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY);
    const std::size_t from = passwordDriver().log().records().size();

    StderrCapture capture;
    const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(answer.statusText.has_value()) << answer.statusText.value_or("");
    EXPECT_EQ(answer.icon, CPSI_NONE);
    EXPECT_FALSE(answer.blockHandedOut) << "a change request for an attempt without Connect";
    EXPECT_EQ(answer.size, 0u);
    EXPECT_EQ(drawnSince(from), std::vector<std::string>{}) << "drawn by the serialization";
    EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "the serialization started a load";
    EXPECT_FALSE(has(lines(capture), "DEBUG", kListeningLaunched));
    if (fingerprint_ != nullptr) {
        ASSERT_TRUE(listeningTaskOver(*fingerprint_));
        EXPECT_EQ(fingerprint_->listeningStarts.load(), startsBefore);
        EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY),
                  identificationsBefore);
    }
    EXPECT_EQ(tile.owner()->getChangePasswordUser(), changing) << "the state stays";
}

INSTANTIATE_TEST_SUITE_P(
    , ChangeScreenWithoutConnect,
    ::testing::Values(
        UnconnectedChangeCase{"PasswordTileEmpty", ChangeScreenTile::Password, false},
        UnconnectedChangeCase{"PasswordTileTyped", ChangeScreenTile::Password, true},
        UnconnectedChangeCase{"OtherUserTileEmpty", ChangeScreenTile::OtherUser, false},
        UnconnectedChangeCase{"OtherUserTileTyped", ChangeScreenTile::OtherUser, true},
        UnconnectedChangeCase{"FingerprintTileEmpty", ChangeScreenTile::Fingerprint, false},
        UnconnectedChangeCase{"FingerprintTileTyped", ChangeScreenTile::Fingerprint, true}),
    caseName<UnconnectedChangeCase>);

}  // namespace
}  // namespace qvtest::mfa
