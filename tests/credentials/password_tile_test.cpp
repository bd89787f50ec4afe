// The password tile on the multi-factor tile's machine (CORP\alice, the test identity server on
// loopback, a provider made by the module's own class), laid out as LogonUI receives it: the
// password field as the first factor, and the reuse of the password stored protected on the
// machine within the password bypass interval on an unlock.
#include "credentials/password_credential.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loginflow/intervals/bypass_intervals.h"
#include "platform/lsa_logon.h"
#include "platform/ole32.h"
#include "platform/sim/accounts.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tests/credentials/password_tile_fixture.h"
#include "tests/mfa/status_sink.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;

TEST_F(PasswordTileTest, IdentityOfThePasswordTile)
{
    installWithProvider();
    auto [tile, hr] = kestrov::Credential::create<kestrov::PasswordCredential>(
        CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_), alice());
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(tile->_getTileImageId(), 108u);
    EXPECT_EQ(tile->_getTitleMessageId(), 97);
    EXPECT_EQ(tile->getAuthMethod(), nc::kPassword);
    EXPECT_EQ(tile->_getFirstFactorFieldId(), toIndex(FieldId::Password));
    EXPECT_TRUE(tile->_hasUserPassword());
    EXPECT_FALSE(tile->isStoredPasswordReused());
}

// Every road on which the typed password is asked for: field 12 shown with Submit beside it, the
// user holding no password, nothing taken from storage, and the alert that asks for the password
// only where the interval applies. The cases run in this order on one machine: a stored password
// is added by the second and stays.
TEST_F(PasswordTileTest, TypedPasswordIsAskedForWhereTheStoredOneCannotServe)
{
    struct Case {
        const char* name;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        nc::LoginFlow::LoginFlowAction action;
        bool stampNow;
        bool storePassword;
        bool alert;
        bool noUnlockLine;
        bool withinLine;  // within the interval, but no stored password to take
    };
    const Case cases[] = {
        {"unlock, no stored password", CPUS_UNLOCK_WORKSTATION, kAskForSecondFactor, true, false,
         true, false, true},
        {"logon without a session", CPUS_LOGON, kAskForSecondFactor, true, true, true, true, false},
        {"unlock, interval never started", CPUS_UNLOCK_WORKSTATION, kAskForSecondFactor, false,
         false, true, false, false},
        {"password only", CPUS_UNLOCK_WORKSTATION, kPasswordOnly, true, false, false, false,
         false},
    };
    installWithProvider({{"password_bypass_interval", 30}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nc::Interval::DeletePasswordLoginInterval(*alice());
        if (c.stampNow) aliceLoggedOnWithPassword(c.storePassword);
        std::shared_ptr<kestrov::User> user =
            c.action == kAskForSecondFactor ? aliceAskedForSecondFactor() : aliceWith(kPasswordOnly);
        StderrCapture capture;
        OpenPasswordTile& tile = selectPasswordTile(user, c.cpus);

        expectTypedPasswordAsked(tile, *user);
        EXPECT_EQ(field(FieldId::TopWarning).text.value_or("") == kUsePasswordAlert, c.alert)
            << field(FieldId::TopWarning).text.value_or("");
        const auto log = lines(capture);
        EXPECT_EQ(has(log, "DEBUG", kNoUnlockLine), c.noUnlockLine);
        EXPECT_EQ(has(log, "INFO", kWithinLine), c.withinLine);
    }
}

TEST_F(PasswordTileTest, IntervalOffNeverReadsStorageOrAlerts)
{
    installWithProvider();
    aliceLoggedOnWithPassword();
    std::shared_ptr<kestrov::User> user = aliceAskedForSecondFactor();
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_UNLOCK_WORKSTATION);
    expectTypedPasswordAsked(tile, *user);
    EXPECT_NE(field(FieldId::TopWarning).text.value_or(""), kUsePasswordAlert);
}

TEST_F(PasswordTileTest, UnlockWithinTheIntervalTakesTheStoredPasswordAndAsksOnlyTheSecondFactor)
{
    installWithProvider({{"password_bypass_interval", 30}});
    aliceLoggedOnWithPassword();
    std::shared_ptr<kestrov::User> user = aliceAskedForSecondFactor();
    StderrCapture capture;
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_UNLOCK_WORKSTATION);

    EXPECT_TRUE(has(lines(capture), "INFO", kWithinLine));
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
    EXPECT_TRUE(field(FieldId::SecondFactorMethods).state == CPFS_DISPLAY_IN_SELECTED_TILE)
        << "the second factor is asked as usual";
    EXPECT_NE(field(FieldId::TopWarning).text.value_or(""), kUsePasswordAlert);
    EXPECT_EQ(user->GetPassword().view(), kStoredPassword);
    EXPECT_TRUE(tile.isStoredPasswordReused());
    EXPECT_FALSE(tile._hasUserPassword()) << "the password is not the one typed";
    EXPECT_TRUE(tile._isFirstFactorCompleted());
    for (const LogLine& line : lines(capture))
        EXPECT_EQ(line.text.find("St0red"), std::string::npos) << "never logged";
}

// The computer's own account alice is another person than CORP\alice: CORP\alice's password
// interval and the password kept for her SID do not stand in for the local alice's typed
// password, while CORP\alice's own unlock still takes hers.
TEST_F(PasswordTileTest, ANamesakesIntervalLendsNoStoredPassword)
{
    installWithProvider({{"password_bypass_interval", 30}});
    aliceLoggedOnWithPassword();
    auto local = std::make_shared<kestrov::User>(
        "alice", ".", qvsim::addLocalAccount({"alice", "L0cal-Alice-Pa55"}));
    ASSERT_NE(local->sid, flow::kAliceSid);
    askForSecondFactor(*local);

    StderrCapture capture;
    OpenPasswordTile& localTile = selectPasswordTile(local, CPUS_UNLOCK_WORKSTATION);
    expectTypedPasswordAsked(localTile, *local);
    EXPECT_FALSE(has(lines(capture), "INFO", kWithinLine));
    EXPECT_EQ(textOf(FieldId::TopWarning), kUsePasswordAlert);

    OpenPasswordTile& own = selectPasswordTile(aliceAskedForSecondFactor(), CPUS_UNLOCK_WORKSTATION);
    EXPECT_TRUE(own.isStoredPasswordReused());
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
}

// A password taken from storage serves only the layout that took it: once the interval has run
// out, the next layout asks for the typed password, and the stored one no longer sits on the
// user (where it would win over the field when the credential is packed).
TEST_F(PasswordTileTest, ALaterLayoutAfterTheIntervalDropsTheStoredPassword)
{
    installWithProvider({{"password_bypass_interval", 30}});
    aliceLoggedOnWithPassword();
    std::shared_ptr<kestrov::User> user = aliceAskedForSecondFactor();
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(tile.isStoredPasswordReused());

    nc::Interval::DeletePasswordLoginInterval(*user);
    tile._configureUI(tile._askLayoutInputs());

    EXPECT_TRUE(passwordShown());
    EXPECT_FALSE(tile.isStoredPasswordReused());
    EXPECT_TRUE(user->GetPassword().empty());
    EXPECT_FALSE(tile._isFirstFactorCompleted()) << "field 12 is empty";
    EXPECT_TRUE(tile._hasUserPassword());
}

TEST_F(PasswordTileTest, ChangePasswordStateTreatsAReusedPasswordAsTyped)
{
    installWithProvider({{"password_bypass_interval", 30}});
    aliceLoggedOnWithPassword();
    std::shared_ptr<kestrov::User> user = aliceAskedForSecondFactor();
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_UNLOCK_WORKSTATION);
    ASSERT_FALSE(tile._hasUserPassword());
    auto* owner = static_cast<kestrov::CredentialOwner*>(provider_);

    ASSERT_EQ(tile._startChangePasswordState(), S_OK);
    EXPECT_TRUE(tile._hasUserPassword());
    EXPECT_FALSE(tile.isStoredPasswordReused());
    EXPECT_TRUE(user->GetPassword().empty()) << "the old password is typed again";
    EXPECT_TRUE(passwordShown());
    EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(FieldId::ConfirmPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(owner->getChangePasswordUser(), user);

    ASSERT_EQ(tile._leaveChangePasswordState(), S_OK);
    EXPECT_EQ(owner->getChangePasswordUser(), nullptr);
}

// Windows refusing the stored password for a wrong password ends the interval, whichever attempt
// the tile is on by then; any other failure, a refusal of a typed password or of a refused second
// factor's failing logon leaves it running.
TEST_F(PasswordTileTest, LogonFailureOfTheStoredPasswordEndsTheInterval)
{
    using Kind = kestrov::HandOut::Kind;
    struct Case {
        const char* name;
        NTSTATUS status;
        Kind kind;
        bool reused;
        bool intervalKept;
    };
    const Case cases[] = {
        {"typed password refused", STATUS_LOGON_FAILURE, Kind::Logon, false, true},
        {"second factor refused", STATUS_LOGON_FAILURE, Kind::FailingLogon, true, true},
        {"another failure", static_cast<NTSTATUS>(0xC000006Eu), Kind::Logon, true, true},
        {"stored password refused", STATUS_LOGON_FAILURE, Kind::Logon, true, false},
    };
    installWithProvider({{"password_bypass_interval", 30}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aliceLoggedOnWithPassword(c.reused);
        OpenPasswordTile& tile =
            selectPasswordTile(aliceAskedForSecondFactor(), CPUS_UNLOCK_WORKSTATION);
        ASSERT_EQ(tile.isStoredPasswordReused(), c.reused);
        // What the tile records of a logon it packs now; a failing logon carries a random
        // password and uses nothing kept.
        kestrov::HandOut refused;
        refused.kind = c.kind;
        refused.user = alice();
        if (c.kind == Kind::Logon) refused.secrets = tile._secretsOfLogon();
        if (refused.used(kestrov::HandOut::StoredPassword)) refused.password = wide(kStoredPassword);
        EXPECT_EQ(refused.used(kestrov::HandOut::StoredPassword), c.reused && c.kind == Kind::Logon);
        tile._dropRefusedCredentials(refused, c.status);
        EXPECT_EQ(nc::Interval::IsWithinPasswordBypassInterval(*alice()), c.intervalKept);
        // The stored password is the one a finger sends too: refused, it leaves storage with
        // its interval.
        if (c.reused)
            EXPECT_EQ(storedPasswordKept(), c.intervalKept);
    }
}

// LogonUI's Connect while the tile is not selected (after a deselection, before the selection
// that lays it out again from the cached status, which starts no load) counts for no screen of
// that selection: GetSerialization without a Connect of its own hands nothing out and shows
// nothing, and the screen stays as the user sees it.
TEST_F(PasswordTileTest, AConnectBeforeASelectionThatStartsNoLoadCountsForNoScreen)
{
    installWithProvider();
    OpenPasswordTile& tile =
        selectPasswordTile(aliceWith(nc::LoginFlow::kPasswordOnly), CPUS_LOGON);
    ASSERT_TRUE(passwordShown());
    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    ScriptedStatusSink early;
    EXPECT_EQ(passwordDriver().connect(&early), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "the selection started a load";
    ASSERT_TRUE(passwordShown());
    expectNothingHandedOutOrSaid(passwordDriver().getSerialization());
    EXPECT_TRUE(passwordShown()) << "the screen the user sees was ended";
}

}  // namespace
}  // namespace qvtest::mfa
