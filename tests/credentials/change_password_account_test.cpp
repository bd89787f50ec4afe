// The change-password state is one account's. Windows asked demo for a new password after demo's
// own attempt on his password tile; meanwhile another account's tile (CORP\jdoe's) keeps its own
// layout and attempt and never packs a change request. A ReportResult that answers no logon the
// tile handed out (or one its status did not allow) opens no change, and the result of a change
// is taken only from the tile whose request it was. A tile of demo's packs only the old password
// it was given itself, never the one another live tile of demo's holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credentials/change_password_mfa_credential.h"
#include "platform/advapi32.h"
#include "platform/kerberos_logon.h"
#include "platform/kernel32.h"
#include "platform/lsa_logon.h"
#include "platform/ole32.h"
#include "platform/sim/lsa.h"
#include "platform/sim/packed_strings.h"
#include "tests/credentials/demo_sign_in_fixture.h"
#include "tests/support/corp_machine.h"

namespace qvtest::mfa {
namespace {

constexpr NTSTATUS kMustChangeOfTheAccount = static_cast<NTSTATUS>(0xC0000224u);
const std::u16string kDemoOld = u"Demo-Pa55word";
const std::u16string kDemoNew = u"Fresh-Pa55word";
const std::string kUnexpectedMustChange =
    "Unexpected logon result (ntsStatus=0xc0000224) for a credential this tile did not hand out, "
    "ignored";
const std::string kUnexpectedSuccess =
    "Unexpected logon result (ntsStatus=0x0) for a credential this tile did not hand out, ignored";

// Whether Windows signs `user` of `domain` in with `password`.
bool passwordIs(const char16_t* user, const char16_t* domain, const std::u16string& password)
{
    HANDLE token = nullptr;
    if (!LogonUserW(user, domain, password.c_str(), LOGON32_LOGON_INTERACTIVE,
                    LOGON32_PROVIDER_DEFAULT, &token))
        return false;
    CloseHandle(token);
    return true;
}

// The LSA calls that were change-password requests.
std::size_t changeRequestsToTheLsa()
{
    std::size_t count = 0;
    for (const qvsim::LsaCall& call : qvsim::lsaCalls())
        if (call.messageType == 7) ++count;
    return count;
}

// The old and the new password a packed change-password request carries.
struct ChangeRequest {
    std::u16string account;
    std::u16string oldPassword;
    std::u16string newPassword;
};
std::optional<ChangeRequest> readChangeRequest(const std::vector<std::uint8_t>& block)
{
    if (block.size() < sizeof(KERB_CHANGEPASSWORD_REQUEST) ||
        qvsim::detail::packedUlong(block.data(), 0) != 7)
        return std::nullopt;
    ChangeRequest request;
    const auto read = [&](std::size_t field, std::u16string& text) {
        return qvsim::detail::packedString(block.data(), block.size(), field, text);
    };
    if (!read(offsetof(KERB_CHANGEPASSWORD_REQUEST, AccountName), request.account) ||
        !read(offsetof(KERB_CHANGEPASSWORD_REQUEST, OldPassword), request.oldPassword) ||
        !read(offsetof(KERB_CHANGEPASSWORD_REQUEST, NewPassword), request.newPassword))
        return std::nullopt;
    return request;
}

class ChangePasswordAccountTest : public DemoSignInTest {
protected:
    void SetUp() override
    {
        DemoSignInTest::SetUp();
        addJdoe();
    }

    // demo signs in with the password he was given, which the machine says must change, after
    // his approved push: his password tile ends on the change screen, the provider in the state.
    OpenPasswordTile& demoInTheChangePasswordState(const nlohmann::json& keys = {{"version", "v2"}})
    {
        installWithProvider(keys);
        setDemoPassword(nc::wideToUtf8(kDemoOld), qvsim::PasswordState::MustChange);
        demo_ = demoAskedForPush();
        OpenPasswordTile& tile = selectPasswordTile(demo_, CPUS_LOGON);
        type(tile, FieldId::Password, kDemoOld);
        const SignIn first = submit(tile, CPUS_LOGON);
        EXPECT_EQ(first.lsa ? first.lsa->status : 0, kMustChangeOfTheAccount);
        EXPECT_EQ(owner()->getChangePasswordUser(), demo_);
        EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        qvsim::clearLsaCalls();
        return tile;
    }

    // CORP\jdoe as the enumeration makes him, holding a valid status that asks for his push.
    static std::shared_ptr<kestrov::User> jdoeAskedForPush()
    {
        auto user = std::make_shared<kestrov::User>("jdoe", "CORP", corp::kJdoeSid);
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            kAskForSecondFactor, {capability("j1", "Jdoe phone", "push_accept")}, "",
            nc::LoginFlow::kCapabilities, 10, false));
        return user;
    }

    // A tile of demo's, laid out for his push, with the typed password and, in the hidden
    // change fields, a new password and its confirmation: all a host could submit.
    OpenPasswordTile& demoTileWithEverythingTyped(nc::LoginFlow::LoginFlowAction action)
    {
        auto user = std::make_shared<kestrov::User>("demo", ".", demoSid_);
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            action, action == kAskForSecondFactor ? std::vector<nc::Capability>{kDemoPhone}
                                                  : std::vector<nc::Capability>{},
            "", nc::LoginFlow::kCapabilities, 10, false));
        OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
        type(tile, FieldId::Password, kDemoOld);
        type(tile, FieldId::NewPassword, kDemoNew);
        type(tile, FieldId::ConfirmPassword, kDemoNew);
        return tile;
    }

    // Nothing opened a change: no state, no change screen, the WARN of an unexpected result; and
    // GetSerialization afterwards (without Connect, as a host may call it) packs no change
    // request, whatever the fields hold.
    void expectNoChangeOpened(kestrov::Credential& tile, const StderrCapture& capture,
                              const Reported& reported)
    {
        EXPECT_EQ(reported.hr, S_OK);
        EXPECT_EQ(reported.text, "");
        EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
        EXPECT_TRUE(has(lines(capture), "WARN", kUnexpectedMustChange));
        EXPECT_FALSE(has(lines(capture), "DEBUG",
                         "logon reported password change required, entering password change "
                         "state"));
        EXPECT_NE(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        type(tile, FieldId::NewPassword, kDemoNew);
        type(tile, FieldId::ConfirmPassword, kDemoNew);
        const qvlogonui::SerializationAnswer later = passwordDriver().getSerialization();
        EXPECT_FALSE(readChangeRequest(later.block).has_value());
        EXPECT_EQ(changeRequestsToTheLsa(), 0u);
        EXPECT_TRUE(passwordIs(u"demo", u".", kDemoOld)) << "demo's password is unchanged";
    }

    // The change-password scenario's machine: demo's password as it is, demo asked for his push.
    void installForDemosChange()
    {
        installWithProvider({{"version", "v2"}});
        setDemoPassword(nc::wideToUtf8(kDemoOld), qvsim::PasswordState::Normal);
        demo_ = demoAskedForPush();
    }

    // A change-password tile of demo's from the factory, advised, selected and laid out; its
    // driver is the latest.
    kestrov::ChangePasswordMFACredential& demosChangeTile()
    {
        auto [made, hr] = kestrov::Credential::create<kestrov::ChangePasswordMFACredential>(
            CPUS_CHANGE_PASSWORD, DWORD{0}, owner(), demo_);
        EXPECT_EQ(hr, S_OK);
        kestrov::ChangePasswordMFACredential& tile = *made;
        qvlogonui::TileDriver& driver = drive(tile);
        EXPECT_EQ(driver.advise(), S_OK);
        EXPECT_EQ(driver.select(), S_OK);
        EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        return tile;
    }

    kestrov::CredentialOwner* owner() { return static_cast<kestrov::CredentialOwner*>(provider_); }

    std::shared_ptr<kestrov::User> demo_;
};

// jdoe's password tile, selected while demo's change is under way, is laid out for jdoe's own
// logon: no change screen, Connect runs jdoe's push, and Submit hands Windows jdoe's Kerberos
// logon, even with a new password typed into the hidden change fields. demo's state stays, and
// nobody's password changes.
TEST_F(ChangePasswordAccountTest, AnotherAccountsTileKeepsItsOwnLayoutAndAttempt)
{
    demoInTheChangePasswordState();
    const std::shared_ptr<kestrov::User> jdoe = jdoeAskedForPush();
    OpenPasswordTile& tile = selectPasswordTile(jdoe, CPUS_LOGON);
    EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_HIDDEN);
    EXPECT_EQ(field(FieldId::ConfirmPassword).state, CPFS_HIDDEN);
    EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(owner()->getChangePasswordUser(), demo_);

    type(tile, FieldId::Password, nc::utf8ToWide(corp::kJdoePassword));
    type(tile, FieldId::NewPassword, u"Jdoe-New-Pa55word");
    type(tile, FieldId::ConfirmPassword, u"Jdoe-New-Pa55word");
    ScriptedStatusSink status;
    const SignIn jdoeSignIn = submit(tile, CPUS_LOGON, status);
    for (const std::string& text : status.texts)
        EXPECT_EQ(text.find("Changing password"), std::string::npos) << text;
    EXPECT_FALSE(readChangeRequest(jdoeSignIn.answer.block).has_value());
    ASSERT_TRUE(jdoeSignIn.lsa.has_value());
    EXPECT_EQ(jdoeSignIn.lsa->function, "LsaLogonUser");
    EXPECT_EQ(jdoeSignIn.lsa->user, "jdoe");
    EXPECT_TRUE(jdoeSignIn.signedIn()) << "jdoe's own attempt goes on as ever";

    EXPECT_EQ(changeRequestsToTheLsa(), 0u);
    EXPECT_TRUE(passwordIs(u"jdoe", u"CORP", nc::utf8ToWide(corp::kJdoePassword)));
    EXPECT_EQ(owner()->getChangePasswordUser(), demo_) << "jdoe's success ends no state of demo's";
}

// A change request is packed only for the account whose password must change: asked directly,
// jdoe's tile refuses with the text of a refused attempt and hands out no block.
TEST_F(ChangePasswordAccountTest, AChangeRequestForAnotherAccountIsRefused)
{
    demoInTheChangePasswordState();
    OpenPasswordTile& tile = selectPasswordTile(jdoeAskedForPush(), CPUS_LOGON);
    type(tile, FieldId::Password, nc::utf8ToWide(corp::kJdoePassword));
    type(tile, FieldId::NewPassword, u"Jdoe-New-Pa55word");
    type(tile, FieldId::ConfirmPassword, u"Jdoe-New-Pa55word");

    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    StderrCapture capture;
    EXPECT_EQ(tile._serializeChangePassword(&response, &serialization, &text, &icon), S_OK);
    EXPECT_EQ(response, CPGSR_RETURN_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(serialization.rgbSerialization, nullptr);
    EXPECT_EQ(serialization.cbSerialization, 0u);
    EXPECT_EQ(icon, CPSI_ERROR);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(firstLine(nc::wideToUtf8(text)), "Access is denied.");
    CoTaskMemFree(text);
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "The password change under way is not for user 'jdoe', refused"));
    EXPECT_EQ(owner()->getChangePasswordUser(), demo_);
}

// STATUS_PASSWORD_MUST_CHANGE reported to a tile that handed out no logon in its attempt, or one
// its status did not allow, is logged and changes nothing: no state, and nothing packs a change
// afterwards.
TEST_F(ChangePasswordAccountTest, AMustChangeResultForNoLogonOfTheTileOpensNoChange)
{
    struct Case {
        const char* name;
        nc::LoginFlow::LoginFlowAction action;
        // What the tile did before the result came.
        enum { Nothing, SerializedWithoutConnect, Submitted } before;
        bool fromAnotherThread;
    };
    const Case cases[] = {
        {"no serialization", kAskForSecondFactor, Case::Nothing, false},
        {"no serialization, the result on another thread", kAskForSecondFactor, Case::Nothing,
         true},
        {"a serialization without Connect", kAskForSecondFactor, Case::SerializedWithoutConnect,
         false},
        {"a refused user's attempt", nc::LoginFlow::kReject, Case::Submitted, false},
    };
    installWithProvider({{"version", "v2"}});
    setDemoPassword(nc::wideToUtf8(kDemoOld), qvsim::PasswordState::Normal);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPasswordTile& tile = demoTileWithEverythingTyped(c.action);
        if (c.before == Case::SerializedWithoutConnect) {
            EXPECT_FALSE(passwordDriver().getSerialization().blockHandedOut);
        } else if (c.before == Case::Submitted) {
            ScriptedStatusSink status;
            EXPECT_EQ(passwordDriver().connect(&status), S_OK);
            EXPECT_FALSE(passwordDriver().getSerialization().blockHandedOut);
        }
        StderrCapture capture;
        Reported reported{};
        if (c.fromAnotherThread) {
            std::thread other([&] { reported = report(tile, kMustChangeOfTheAccount, 0); });
            other.join();
        } else {
            reported = report(tile, kMustChangeOfTheAccount, 0);
        }
        expectNoChangeOpened(tile, capture, reported);
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// A refused push hands Windows a logon with a random password; a MUST_CHANGE answer to that
// logon is no answer to a logon the status allowed, and opens no change either.
TEST_F(ChangePasswordAccountTest, AMustChangeResultForTheLogonOfARefusedSecondFactorOpensNoChange)
{
    otherUsers_["demo"].approvalScript = {"DENIED"};
    installWithProvider({{"version", "v2"}});
    setDemoPassword(nc::wideToUtf8(kDemoOld), qvsim::PasswordState::Normal);
    OpenPasswordTile& tile = demoTileWithEverythingTyped(kAskForSecondFactor);
    ScriptedStatusSink status;
    EXPECT_EQ(passwordDriver().connect(&status), S_OK);
    const qvlogonui::SerializationAnswer refused = passwordDriver().getSerialization();
    ASSERT_TRUE(refused.blockHandedOut) << "the logon Windows is to refuse";
    EXPECT_FALSE(tile.isValidated());

    StderrCapture capture;
    expectNoChangeOpened(tile, capture, report(tile, kMustChangeOfTheAccount, 0));
}

// In the state, a result is taken only from the tile that handed out the change request it
// answers: one that comes without a request leaves the state as it is and tells the server
// nothing; the tile's own request then changes the password and ends the state.
TEST_F(ChangePasswordAccountTest, AChangeResultIsTakenOnlyForTheTilesOwnRequest)
{
    OpenPasswordTile& tile = demoInTheChangePasswordState();
    const std::size_t reportsBefore = requestsTo(qvtestidp::Endpoint::Authenticated);
    for (const NTSTATUS status : {NTSTATUS{0}, STATUS_LOGON_FAILURE}) {
        SCOPED_TRACE(status);
        StderrCapture capture;
        const Reported reported = report(tile, status, 0);
        EXPECT_EQ(reported.hr, S_OK);
        EXPECT_EQ(reported.text, "");
        EXPECT_EQ(owner()->getChangePasswordUser(), demo_);
        EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        if (status == 0) EXPECT_TRUE(has(lines(capture), "WARN", kUnexpectedSuccess));
        EXPECT_FALSE(has(lines(capture), "INFO", "Password change result: SUCCESS"));
    }
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore);

    type(tile, FieldId::Password, kDemoOld);
    type(tile, FieldId::NewPassword, kDemoNew);
    type(tile, FieldId::ConfirmPassword, kDemoNew);
    const SignIn change = submit(tile, CPUS_LOGON);
    ASSERT_TRUE(change.lsa.has_value());
    EXPECT_EQ(change.lsa->status, 0);
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_TRUE(passwordIs(u"demo", u".", kDemoNew));
}

// Two change-password tiles of demo's (two enumerations, one user object): the old password
// typed on the second before its push opens the change screen there. The first tile, in the
// state too, uses only what it was given: its own old-password field, empty, never the second
// tile's old password, so it sends no request at all and asks for the old password in field 12.
// The second tile's request, with the old password it holds, then changes the password.
TEST_F(ChangePasswordAccountTest, ATileUsesOnlyTheOldPasswordGivenToIt)
{
    installForDemosChange();
    kestrov::ChangePasswordMFACredential& first = demosChangeTile();
    qvlogonui::TileDriver& firstDriver = passwordDriver();
    kestrov::ChangePasswordMFACredential& second = demosChangeTile();
    type(second, FieldId::Password, kDemoOld);
    ASSERT_EQ(submit(second, CPUS_CHANGE_PASSWORD).answer.response,
              CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    ASSERT_EQ(owner()->getChangePasswordUser(), demo_);

    type(first, FieldId::NewPassword, u"Other-Pa55word");
    type(first, FieldId::ConfirmPassword, u"Other-Pa55word");
    ScriptedStatusSink firstStatus;
    ASSERT_EQ(firstDriver.connect(&firstStatus), S_OK);
    const qvlogonui::SerializationAnswer firstAnswer = firstDriver.getSerialization();
    EXPECT_NE(firstAnswer.response, CPGSR_RETURN_CREDENTIAL_FINISHED)
        << "a change request with no old password went out";
    EXPECT_FALSE(readChangeRequest(firstAnswer.block).has_value());
    EXPECT_EQ(firstDriver.shown(toIndex(FieldId::Password)).state, CPFS_DISPLAY_IN_SELECTED_TILE)
        << "the first tile does not ask for its old password";
    EXPECT_TRUE(passwordIs(u"demo", u".", kDemoOld));
    EXPECT_EQ(owner()->getChangePasswordUser(), demo_) << "a refused change keeps the state";

    type(second, FieldId::NewPassword, kDemoNew);
    type(second, FieldId::ConfirmPassword, kDemoNew);
    const SignIn changed = submit(second, CPUS_CHANGE_PASSWORD);
    ASSERT_TRUE(changed.lsa.has_value());
    EXPECT_EQ(changed.lsa->status, 0) << "the second tile's own old password still serves it";
    EXPECT_TRUE(passwordIs(u"demo", u".", kDemoNew));
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
}

// The change-password tile's change request, accepted after LogonUI selected the tile anew (its
// new screen the change screen again, going by the old password of the first step): the change
// is done, and the new selection's change screen goes with the state. The tile is laid out for
// its first step again, and a Submit with the new password passes it without an error.
TEST_F(ChangePasswordAccountTest, AChangeAcceptedAfterANewSelectionLeavesNoChangeScreen)
{
    installForDemosChange();
    kestrov::ChangePasswordMFACredential& tile = demosChangeTile();
    if (HasFailure()) return;
    qvlogonui::TileDriver& driver = passwordDriver();
    type(tile, FieldId::Password, kDemoOld);
    ASSERT_EQ(submit(tile, CPUS_CHANGE_PASSWORD).answer.response,
              CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    ASSERT_EQ(owner()->getChangePasswordUser(), demo_);

    type(tile, FieldId::NewPassword, kDemoNew);
    type(tile, FieldId::ConfirmPassword, kDemoNew);
    ScriptedStatusSink status;
    ASSERT_EQ(driver.connect(&status), S_OK);
    const qvlogonui::SerializationAnswer answer = driver.getSerialization();
    ASSERT_TRUE(readChangeRequest(answer.block).has_value());
    std::vector<std::uint8_t> block = answer.block;
    const qvlogonui::LsaOutcome changed =
        qvlogonui::handToLsa(block.data(), answer.size, answer.package, CPUS_CHANGE_PASSWORD);
    ASSERT_EQ(changed.status, 0);
    reselect(tile);
    ASSERT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    ASSERT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);

    const Reported reported = report(tile, changed.status, changed.subStatus);
    EXPECT_EQ(reported.hr, S_OK);
    EXPECT_EQ(reported.text, "");
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_TRUE(passwordIs(u"demo", u".", kDemoNew));
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_NE(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(FieldId::Password).state, CPFS_DISPLAY_IN_SELECTED_TILE);

    type(tile, FieldId::Password, kDemoNew);
    const SignIn next = submit(tile, CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(next.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(next.answer.statusText.value_or(""), "");
    EXPECT_EQ(owner()->getChangePasswordUser(), demo_) << "the first step opens a new change";
}

}  // namespace
}  // namespace qvtest::mfa
