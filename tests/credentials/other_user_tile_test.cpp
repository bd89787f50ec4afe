// The "Other user" tile on the sign-in machine of the password tile (PC1 joined to CORP, the test
// identity server on loopback, the simulated LSA), with the local account demo and the domain
// account CORP\jdoe: made directly on a recording provider face and driven through the LogonUI
// stand-in's tile driver. The typed names resolve through the process's user cache, so every test
// runs in a process of its own and a name resolves to the same user object within a test.
#include "credentials/other_user_credential.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "environment/environment.h"
#include "identity/user_cache/user_manager.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "credentials/rdp_password_credential.h"
#include "platform/lsa_logon.h"
#include "platform/winbio.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/credential_protection_state.h"
#include "platform/sim/credentials.h"
#include "platform/sim/packed_strings.h"
#include "platform/sim/sessions.h"
#include "provider/provider_create_and_add.h"
#include "storage/data_store.h"
#include "storage/memory_prefs.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/preferences.h"
#include "storage/users_alias_mapping.h"
#include "tests/credentials/demo_sign_in_fixture.h"
#include "tests/credentials/recording_owner.h"
#include "tests/support/corp_machine.h"
#include "tools/logonui/remote_logon.h"

namespace qvtest::mfa {
namespace {

constexpr char kDontAskAgain[] = "dont_ask_again_suggest_first_login";
const std::string kCancelLink = kRetryArrow + "Cancel";
const std::string kLogOnToCorp = "Log on to: CORP";
const std::string kCredUIAdminText =
    "You will need to reauthenticate to make changes. Please enter an admin username and click "
    "'Yes.'";
const std::u16string kWrongPassword = u"Wr0ng-Guess";

// The parts of a packed interactive logon the LSA reads, the password unprotected.
struct PackedLogon {
    std::uint32_t messageType = 0;
    std::u16string domain;
    std::u16string user;
    std::u16string password;
    bool operator==(const PackedLogon&) const = default;
};

std::optional<PackedLogon> readLogon(const std::vector<std::uint8_t>& block)
{
    // MessageType, then the domain, user and password records of 16 bytes from offset 8.
    constexpr std::size_t kDomain = 8, kUser = 24, kPassword = 40, kHead = 56;
    if (block.size() < kHead) return std::nullopt;
    PackedLogon logon;
    logon.messageType = qvsim::detail::packedUlong(block.data(), 0);
    std::u16string protectedPassword;
    if (!qvsim::detail::packedString(block.data(), block.size(), kDomain, logon.domain) ||
        !qvsim::detail::packedString(block.data(), block.size(), kUser, logon.user) ||
        !qvsim::detail::packedString(block.data(), block.size(), kPassword, protectedPassword))
        return std::nullopt;
    qvsim::detail::unprotectCredential(protectedPassword, logon.password);
    return logon;
}

std::shared_ptr<kestrov::User> cachedUser(const std::string& alias)
{
    return nc::win::UserManager::getInstance().getUserFromAlias(alias);
}

class OtherUserTileTest : public DemoSignInTest {
protected:
    void SetUp() override
    {
        DemoSignInTest::SetUp();
        addJdoe();
        // Both are asked for their push.
        for (const char* name : {"demo", "jdoe"})
            otherUsers_[name].adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    }

    // An other-user tile made by the credential factory on the recording owner, advised and
    // selected, with a driver of its own (the latest one).
    kestrov::OtherUserCredential& selectOtherUserTile(
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        auto [tile, hr] = kestrov::Credential::create<kestrov::OtherUserCredential>(
            cpus, DWORD{0}, static_cast<kestrov::CredentialOwner*>(&owner_));
        EXPECT_EQ(hr, S_OK);
        drive(*tile);
        EXPECT_EQ(passwordDriver().advise(), S_OK);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        return *tile;
    }

    // The first Submit: the name typed, Connect and GetSerialization as LogonUI calls them.
    qvlogonui::SerializationAnswer submitName(kestrov::Credential& tile, const std::u16string& name)
    {
        type(tile, FieldId::UsernameEdit, name);
        ScriptedStatusSink status;
        EXPECT_EQ(passwordDriver().connect(&status), S_OK);
        EXPECT_EQ(status.texts, std::vector<std::string>{"Connecting..."});
        return passwordDriver().getSerialization();
    }

    // The first Submit with `name`, then `password` typed and the second Submit carried to the
    // LSA and ReportResult.
    SignIn signIn(kestrov::OtherUserCredential& tile, const std::u16string& name,
                  const std::u16string& password, ScriptedStatusSink& status)
    {
        const qvlogonui::SerializationAnswer first = submitName(tile, name);
        EXPECT_EQ(first.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        type(tile, FieldId::Password, password);
        return submit(tile, CPUS_LOGON, status);
    }
    SignIn signIn(kestrov::OtherUserCredential& tile, const std::u16string& name,
                  const std::u16string& password)
    {
        ScriptedStatusSink status;
        return signIn(tile, name, password, status);
    }

    // Whether the latest SetFieldSubmitButton put Submit beside `fieldId`.
    bool submitLastPlacedBeside(FieldId fieldId)
    {
        std::string last;
        for (const auto& record : passwordDriver().log().records())
            if (record.direction == qvlogonui::CallDirection::ToHost &&
                record.method == "SetFieldSubmitButton")
                last = record.arguments;
        return last.find(qvlogonui::adjacentFieldText(toIndex(fieldId))) != std::string::npos;
    }
    // The user-name view: field 8 shown, empty and focused, Submit beside it, the second-factor
    // lists empty, Retry hidden.
    void expectUserNameView(kestrov::OtherUserCredential& tile)
    {
        EXPECT_EQ(tile.getUser(), nullptr);
        EXPECT_TRUE(isShown(FieldId::UsernameEdit));
        EXPECT_EQ(textOf(FieldId::UsernameEdit), "");
        EXPECT_EQ(focusedField(), static_cast<int>(toIndex(FieldId::UsernameEdit)));
        EXPECT_TRUE(submitLastPlacedBeside(FieldId::UsernameEdit));
        EXPECT_FALSE(isShown(FieldId::Password));
        EXPECT_FALSE(isShown(FieldId::Retry));
        EXPECT_TRUE(field(FieldId::SecondFactorMethods).items.empty());
        EXPECT_TRUE(field(FieldId::SecondFactorDevices).items.empty());
        EXPECT_FALSE(isShown(FieldId::SecondFactorMethods));
    }
    std::size_t serverRequests() const { return server_->requests().size(); }
    // How many logon results the identity server heard as "success".
    std::size_t successesSent() const
    {
        std::size_t count = 0;
        for (const auto& record : server_->requests())
            if (record.endpoint == qvtestidp::Endpoint::Authenticated &&
                nlohmann::json::parse(record.request.body).value("authenticated", "") == "success")
                ++count;
        return count;
    }

    // The provider's enumeration: the count, the default and the auto-logon answer.
    struct Count {
        DWORD count = 0;
        DWORD defaultTile = 0;
        BOOL autoLogon = TRUE;
    };
    Count enumerate()
    {
        Count answer;
        EXPECT_EQ(provider_->GetCredentialCount(&answer.count, &answer.defaultTile,
                                                &answer.autoLogon),
                  S_OK);
        return answer;
    }

    // The provider's only tile, which must be the tile of a typed user, advised and selected with
    // a driver of its own (the latest one).
    kestrov::OtherUserCredential* selectProvidersOtherUserTile()
    {
        const auto tiles = provider_->credentialsSnapshot();
        EXPECT_EQ(tiles.size(), 1u);
        auto* tile = tiles.size() == 1
                         ? dynamic_cast<kestrov::OtherUserCredential*>(tiles.front().get())
                         : nullptr;
        if (tile == nullptr) return nullptr;
        drive(*tile);
        EXPECT_EQ(passwordDriver().advise(), S_OK);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        return tile;
    }

    RecordingOwner owner_;
};

TEST_F(OtherUserTileTest, IdentityOfTheOtherUserTile)
{
    installWithProvider();
    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    EXPECT_EQ(tile._getTileImageId(), 100u);
    EXPECT_EQ(tile._getTitleMessageId(), 93);
    EXPECT_EQ(textOf(FieldId::Title), "Other user");
    EXPECT_EQ(tile.getAuthMethod(), nc::kPassword);
    EXPECT_EQ(tile._getRetryButtonTitle(), nc::utf8ToWide(kCancelLink));
    LPWSTR sid = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(tile.GetUserSid(&sid), S_FALSE);
    EXPECT_EQ(sid, nullptr);
}

// The provider makes the tile as it makes every tile, on its tile link, and announces it as the
// tile of a typed user.
TEST_F(OtherUserTileTest, TheProviderMakesItOnItsTileLink)
{
    installWithProvider();
    StderrCapture capture;
    ASSERT_EQ(provider_->_createAndAddLinked<kestrov::OtherUserCredential>(CPUS_LOGON, DWORD{0}),
              0);
    const auto tiles = provider_->credentialsSnapshot();
    ASSERT_EQ(tiles.size(), 1u);
    auto* tile = dynamic_cast<kestrov::OtherUserCredential*>(tiles.front().get());
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(has(lines(capture), "INFO",
                    "Adding Other User Password credential (Id=" + tile->getId() + ")"));
}

// Selection lays out the user-name view and nothing more: no load, no auto-logon answer, the
// provider's refresh events let through. In the credential dialog its status field asks for an
// administrator.
TEST_F(OtherUserTileTest, SelectionShowsTheUserNameViewAndLoadsNothing)
{
    installWithProvider();
    for (const CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus : {CPUS_LOGON, CPUS_CREDUI}) {
        SCOPED_TRACE(cpus);
        const std::size_t requests = serverRequests();
        owner_.refreshEnabled = false;
        const int enables = owner_.enables.load();
        kestrov::OtherUserCredential& tile = selectOtherUserTile(cpus);

        expectUserNameView(tile);
        EXPECT_EQ(textOf(FieldId::Status), kLogOnToCorp);
        EXPECT_TRUE(isShown(FieldId::Status));
        EXPECT_EQ(isShown(FieldId::CredUIStatus), cpus == CPUS_CREDUI);
        if (cpus == CPUS_CREDUI) EXPECT_EQ(textOf(FieldId::CredUIStatus), kCredUIAdminText);
        EXPECT_TRUE(owner_.refreshEnabled.load());
        EXPECT_EQ(owner_.enables.load(), enables + 1);
        EXPECT_FALSE(tile.hasPendingBackgroundTask());
        EXPECT_EQ(serverRequests(), requests) << "nothing loaded";

        BOOL autoLogon = 7;  // neither TRUE nor FALSE: LogonUI's value stays as it was
        EXPECT_EQ(tile.SetSelected(&autoLogon), S_OK);
        EXPECT_EQ(autoLogon, 7);
        EXPECT_EQ(tile.SetSelected(nullptr), E_INVALIDARG);
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// The first Submit, by what was typed.
TEST_F(OtherUserTileTest, TheFirstSubmitResolvesTheTypedName)
{
    struct Case {
        const char* name;
        std::u16string typed;
        std::string logonName;  // whose staged preferences the attempt drops
        std::string qualified;  // empty: no user is resolved
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response;
        std::string statusText;  // the first line
        bool laidOutForPush;
        bool serverAsked;
    };
    alice_.adaptiveAnswer = flow::adaptiveAnswer("stop");
    const Case cases[] = {
        {"empty", u"", "", "", CPGSR_NO_CREDENTIAL_FINISHED,
         "Sorry, a username is required to complete login.", false, false},
        {"local name", u".\\demo", "demo", ".\\demo", CPGSR_NO_CREDENTIAL_NOT_FINISHED, "", true,
         true},
        {"domain name", u"CORP\\jdoe", "jdoe", "CORP\\jdoe", CPGSR_NO_CREDENTIAL_NOT_FINISHED,
         "", true, true},
        // jdoe's status, resolved for the row before, is still valid on the cached user.
        {"principal name, the same account", u"jdoe@corp.example.com", "jdoe", "CORP\\jdoe",
         CPGSR_NO_CREDENTIAL_NOT_FINISHED, "", true, false},
        {"refused by the adaptive check", u"CORP\\alice", "alice", "CORP\\alice",
         CPGSR_NO_CREDENTIAL_FINISHED, "Access is denied.", false, true},
    };
    installWithProvider();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.logonName.empty())
            nc::getEnvironment().memoryPrefs->set(c.logonName, kDontAskAgain, true);
        kestrov::OtherUserCredential& tile = selectOtherUserTile();
        const std::size_t requests = serverRequests();
        StderrCapture capture;
        const qvlogonui::SerializationAnswer answer = submitName(tile, c.typed);

        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, c.response);
        EXPECT_FALSE(answer.blockHandedOut);
        EXPECT_EQ(firstLine(answer.statusText.value_or("")), c.statusText);
        if (!c.statusText.empty()) EXPECT_EQ(answer.icon, CPSI_ERROR);
        EXPECT_EQ(serverRequests() > requests, c.serverAsked);
        bool aliasLookedUp = false;
        for (const LogLine& line : lines(capture))
            if (line.text.find("user_alias=") != std::string::npos) aliasLookedUp = true;
        EXPECT_EQ(aliasLookedUp, !c.qualified.empty());

        const std::shared_ptr<kestrov::User> user = tile.getUser();
        if (c.qualified.empty()) {
            EXPECT_EQ(user, nullptr);
            continue;
        }
        nc::getEnvironment().memoryPrefs->flush(c.logonName);
        EXPECT_FALSE(nc::Preferences(c.logonName).exists(kDontAskAgain))
            << "what an earlier attempt staged is gone";
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(user->GetQualifiedName(), c.qualified);
        EXPECT_EQ(user, cachedUser(nc::wideToUtf8(c.typed))) << "the cached user object";
        if (!c.laidOutForPush) continue;
        EXPECT_EQ(textOf(FieldId::UsernameText), c.qualified);
        EXPECT_TRUE(isShown(FieldId::UsernameText));
        EXPECT_EQ(textOf(FieldId::Retry), kCancelLink);
        EXPECT_TRUE(isShown(FieldId::Retry));
        EXPECT_TRUE(isShown(FieldId::Password));
        EXPECT_TRUE(isShown(FieldId::SecondFactorMethods));
        EXPECT_EQ(field(FieldId::SecondFactorDevices).items.size(), 1u);
        EXPECT_EQ(focusedField(), static_cast<int>(toIndex(FieldId::Password)));
        EXPECT_FALSE(isShown(FieldId::UsernameEdit));
    }
}

// A name nobody knows: the user cache makes a user without a SID of it, whom the identity server
// does not know either, so the attempt ends with the server's answer. Nothing is packed, and no
// alias is saved for the name.
TEST_F(OtherUserTileTest, ANameNobodyKnowsEndsTheAttempt)
{
    installWithProvider();
    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    const qvlogonui::SerializationAnswer answer = submitName(tile, u"ghost");

    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_EQ(firstLine(answer.statusText.value_or("")),
              "The account was not found. Please contact your administrator for assistance.");
    ASSERT_NE(tile.getUser(), nullptr) << "an aborted attempt keeps the user until the selection";
    EXPECT_EQ(tile.getUser()->sid, "");
    nc::DataStore store;
    nc::UsersAliasMapping aliases(store);
    EXPECT_THROW(aliases.getSid("ghost"), nc::Exception);
    EXPECT_THROW(aliases.getSid("PC1\\ghost"), nc::Exception);
}

// The second Submit packs what demo's own password tile packs for the same input; the LSA signs
// demo in.
TEST_F(OtherUserTileTest, TheSecondSubmitPacksAsTheUsersPasswordTileDoes)
{
    installWithProvider();
    const std::u16string password = nc::utf8ToWide(kDemoPassword);
    kestrov::PasswordCredential& passwordTile =
        selectPasswordTile(cachedUser(".\\demo"), CPUS_LOGON);
    type(passwordTile, FieldId::Password, password);
    ScriptedStatusSink passwordStatus;
    ASSERT_EQ(passwordDriver().connect(&passwordStatus), S_OK);
    const qvlogonui::SerializationAnswer expected = passwordDriver().getSerialization();
    ASSERT_EQ(expected.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_EQ(passwordDriver().deselect(), S_OK);

    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    const SignIn signIn = this->signIn(tile, u".\\demo", password);
    ASSERT_EQ(signIn.answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    const std::optional<PackedLogon> packed = readLogon(signIn.answer.block);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(packed, readLogon(expected.block));
    EXPECT_EQ(packed->user, u"demo");
    EXPECT_EQ(packed->password, password);
    EXPECT_EQ(signIn.answer.package, expected.package);
    EXPECT_EQ(signIn.answer.providerClsid, expected.providerClsid);
    EXPECT_TRUE(signIn.signedIn());
    EXPECT_EQ(signIn.lsa->user, "demo");
}

// "Cancel" and a new selection both drop the resolved user: the name has to be typed again.
TEST_F(OtherUserTileTest, CancelAndANewSelectionGoBackToTheUserNameView)
{
    installWithProvider();
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "Cancel" : "a new selection");
        kestrov::OtherUserCredential& tile = selectOtherUserTile();
        ASSERT_EQ(submitName(tile, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        ASSERT_NE(tile.getUser(), nullptr);
        ASSERT_FALSE(field(FieldId::SecondFactorDevices).items.empty());

        if (cancel) {
            EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
        } else {
            ASSERT_EQ(passwordDriver().deselect(), S_OK);
            EXPECT_NE(tile.getUser(), nullptr) << "deselection keeps the user";
            ASSERT_EQ(passwordDriver().select(), S_OK);
        }
        expectUserNameView(tile);
        const qvlogonui::SerializationAnswer again = submitName(tile, u"");
        EXPECT_EQ(firstLine(again.statusText.value_or("")),
                  "Sorry, a username is required to complete login.");
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// The second Submit's Connect held at the server (the push's start) while LogonUI's thread
// deselects the tile, selects it again or clicks Cancel: Connect ends with its replaced attempt.
// The GetSerialization LogonUI calls after it runs on the new attempt, which never had a Connect
// of its own: it answers as an overtaken call does, handing out nothing, showing no text and
// drawing nothing, rather than taking the empty user-name view for a Submit. A name submitted
// after it is resolved as ever.
TEST_F(OtherUserTileTest, AConnectOvertakenAtTheServerLeavesTheNextGetSerializationQuiet)
{
    installWithProvider();
    struct Case {
        const char* name;
        std::function<void(kestrov::OtherUserCredential&)> meanwhile;
        bool userNameView;  // where the overtaking action leaves the tile
    };
    const std::vector<Case> cases = {
        {"deselected",
         [this](kestrov::OtherUserCredential&) { EXPECT_EQ(passwordDriver().deselect(), S_OK); },
         false},
        {"deselected and selected again",
         [this](kestrov::OtherUserCredential&) {
             EXPECT_EQ(passwordDriver().deselect(), S_OK);
             EXPECT_EQ(passwordDriver().select(), S_OK);
         },
         true},
        {"Cancel",
         [](kestrov::OtherUserCredential& tile) {
             EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
         },
         true},
    };
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestrov::OtherUserCredential& tile = selectOtherUserTile();
        ASSERT_EQ(submitName(tile, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        ASSERT_TRUE(isShown(FieldId::Retry));
        type(tile, FieldId::Password, nc::utf8ToWide(kDemoPassword));
        const auto held = gate();
        server_->setEndpointScript(qvtestidp::Endpoint::PushRequest, flow::heldBy(held), 1);
        ScriptedStatusSink status;
        auto connecting =
            std::async(std::launch::async, [&] { return passwordDriver().connect(&status); });
        if (!held->holds(1)) {
            held->open();
            FAIL() << "the push's start never reached the server";
        }
        c.meanwhile(tile);
        const bool ended =
            connecting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        held->open();
        EXPECT_TRUE(ended) << "Connect of the replaced attempt waits for the server";
        EXPECT_EQ(connecting.get(), S_OK);

        const std::size_t from = passwordDriver().log().records().size();
        StderrCapture capture;
        const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_FALSE(answer.blockHandedOut);
        EXPECT_FALSE(answer.statusText.has_value()) << answer.statusText.value_or("");
        EXPECT_EQ(drawnSince(from), std::vector<std::string>{}) << "drawn by the serialization";
        for (const LogLine& line : lines(capture)) EXPECT_NE(line.level, "ERROR") << line.text;
        if (c.userNameView) {
            expectUserNameView(tile);
            ASSERT_EQ(submitName(tile, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
            EXPECT_EQ(tile.getUser(), demo);
            EXPECT_TRUE(isShown(FieldId::Password));
        } else {
            EXPECT_EQ(tile.getUser(), demo) << "deselection keeps the user";
        }
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
    EXPECT_EQ(successesSent(), 0u);
}

// The grace-period link's load (forced, the grace period skipped) held at the server while
// LogonUI's thread cancels, deselects and selects, or cancels and submits another name: the held
// load draws nothing once let go, resolves no missing user, and the tile shows the screen of its
// current attempt.
TEST_F(OtherUserTileTest, ALoadOvertakenOnLogonUIsThreadLeavesTheCurrentScreen)
{
    // The loading screen hides Cancel (the tile's Retry link), and a click on a hidden link does
    // nothing. Cancel is shown in the tile's stored state first, as a layout of another attempt
    // drawn meanwhile would show it, so that its handler drops the user under the held load.
    const auto clickCancelShownMeanwhile = [](kestrov::OtherUserCredential& tile) {
        ASSERT_EQ(tile.setFieldState(toIndex(FieldId::Retry), CPFS_DISPLAY_IN_SELECTED_TILE,
                                     CPFIS_NONE, false),
                  S_OK);
        EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
    };
    installWithProvider();
    struct Case {
        const char* name;
        std::function<void(kestrov::OtherUserCredential&)> meanwhile;
        bool laidOutForJdoe;
    };
    const std::vector<Case> cases = {
        {"Cancel",
         [&](kestrov::OtherUserCredential& tile) { clickCancelShownMeanwhile(tile); },
         false},
        {"deselected and selected again",
         [this](kestrov::OtherUserCredential&) {
             EXPECT_EQ(passwordDriver().deselect(), S_OK);
             EXPECT_EQ(passwordDriver().select(), S_OK);
         },
         false},
        // The held resolution is demo's: another account's resolves beside it.
        {"Cancel, then another name submitted",
         [this, &clickCancelShownMeanwhile](kestrov::OtherUserCredential& tile) {
             clickCancelShownMeanwhile(tile);
             EXPECT_EQ(submitName(tile, u"CORP\\jdoe").response,
                       CPGSR_NO_CREDENTIAL_NOT_FINISHED);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestrov::OtherUserCredential& tile = selectOtherUserTile();
        ASSERT_EQ(submitName(tile, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        const auto held = gate();
        server_->setEndpointScript(qvtestidp::Endpoint::Adaptive, flow::heldBy(held), 1);
        StderrCapture capture;
        // What the grace-period link starts.
        tile._executeLoadMfaOnBackground(true, false, true);
        ASSERT_TRUE(held->holds(1));

        c.meanwhile(tile);
        held->open();
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));

        for (const LogLine& line : lines(capture)) EXPECT_NE(line.level, "ERROR") << line.text;
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "The tile's attempt changed while loading the MFA information, skipping "
                        "the UI configuration"));
        if (c.laidOutForJdoe) {
            ASSERT_NE(tile.getUser(), nullptr);
            EXPECT_EQ(tile.getUser(), cachedUser("CORP\\jdoe"));
            EXPECT_TRUE(isShown(FieldId::Password));
            EXPECT_FALSE(field(FieldId::SecondFactorDevices).items.empty());
            EXPECT_FALSE(isShown(FieldId::Status));
        } else {
            expectUserNameView(tile);
        }
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// Windows asks for a new password: the tile enters the change-password state, and its screen
// names the account in the user line. The state is that account's: a tile made meanwhile starts
// from the user-name view; another typed name gets its own layout, demo's the change screen.
TEST_F(OtherUserTileTest, TheChangePasswordScreenNamesTheAccount)
{
    setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
    installWithProvider();
    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    const SignIn signIn = this->signIn(tile, u".\\demo", nc::utf8ToWide(kDemoPassword));
    ASSERT_TRUE(signIn.lsa.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(signIn.lsa->status), 0xC0000224u);
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    EXPECT_EQ(owner_.getChangePasswordUser(), demo);
    const auto expectChangeScreen = [&] {
        EXPECT_EQ(textOf(FieldId::UsernameText), ".\\demo");
        EXPECT_TRUE(isShown(FieldId::UsernameText));
        EXPECT_TRUE(isShown(FieldId::Password));
        EXPECT_TRUE(isShown(FieldId::NewPassword));
        EXPECT_TRUE(isShown(FieldId::ConfirmPassword));
        EXPECT_FALSE(isShown(FieldId::UsernameEdit));
    };
    expectChangeScreen();
    EXPECT_TRUE(demo->GetPassword().empty());

    ASSERT_EQ(passwordDriver().unadvise(), S_OK);
    kestrov::OtherUserCredential& made = selectOtherUserTile();
    expectUserNameView(made);
    ASSERT_EQ(submitName(made, u"CORP\\jdoe").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(made.getUser(), cachedUser("CORP\\jdoe"));
    EXPECT_FALSE(isShown(FieldId::NewPassword)) << "jdoe's own layout";
    EXPECT_TRUE(isShown(FieldId::SecondFactorMethods));
    EXPECT_EQ(owner_.getChangePasswordUser(), demo);

    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    expectUserNameView(made);
    StderrCapture capture;
    ASSERT_EQ(submitName(made, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(made.getUser(), demo);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "logon reported password change required, entering password change state"));
    expectChangeScreen();

    // demo's change on that tile, with the old password typed there.
    type(made, FieldId::Password, nc::utf8ToWide(kDemoPassword));
    type(made, FieldId::NewPassword, u"Fresh-Pa55word");
    type(made, FieldId::ConfirmPassword, u"Fresh-Pa55word");
    const SignIn changed = submit(made, CPUS_LOGON);
    ASSERT_TRUE(changed.lsa.has_value());
    EXPECT_EQ(changed.lsa->status, 0);
    EXPECT_EQ(changed.lsa->user, "demo");
    EXPECT_EQ(owner_.getChangePasswordUser(), nullptr);
}

// A typed name whose account is in the change-password state, its GetSerialization raced by a
// deselection on LogonUI's other thread while it looks at the state: the look and the change
// screen are one hold of the tile's layout lock, so the deselection waits for the screen and
// resets it, or comes first and the call draws nothing. Either way the call hands out nothing and
// no change screen is left.
TEST_F(OtherUserTileTest, AChangeScreenThatADeselectionOvertookIsNotDrawn)
{
    setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
    installWithProvider();
    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    this->signIn(tile, u".\\demo", nc::utf8ToWide(kDemoPassword));
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    ASSERT_EQ(owner_.getChangePasswordUser(), demo);
    ASSERT_EQ(passwordDriver().unadvise(), S_OK);

    kestrov::OtherUserCredential& made = selectOtherUserTile();
    type(made, FieldId::UsernameEdit, u".\\demo");
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    // The serialization stops where it asks whether the typed account changes its password,
    // once the account is the tile's.
    const auto held = gate();
    const auto testThread = std::this_thread::get_id();
    std::atomic<bool> armed{true};
    owner_.holdChangePasswordUserReads([&] {
        if (std::this_thread::get_id() != testThread && made.getUser() == demo &&
            armed.exchange(false))
            held->wait();
    });
    auto serializing = std::async(std::launch::async, [&] { return passwordDriver().getSerialization(); });
    const bool reached = held->holds(1);
    owner_.holdChangePasswordUserReads({});
    if (!reached) held->open();
    ASSERT_TRUE(reached) << "the serialization never reached its seam";
    // The deselection, on LogonUI's other thread, cannot come between the look and the screen.
    auto deselecting = std::async(std::launch::async, [&] { return passwordDriver().deselect(); });
    held->open();
    ASSERT_EQ(deselecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(deselecting.get(), S_OK);
    ASSERT_EQ(serializing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const qvlogonui::SerializationAnswer answer = serializing.get();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_FALSE(isShown(FieldId::NewPassword)) << "the change screen of an overtaken call";
    EXPECT_FALSE(isShown(FieldId::ConfirmPassword));
}

// The credential dialog never calls Connect: GetSerialization runs the whole attempt and books
// its result, the password the dialog's caller checks being the one typed. An attempt the check
// refuses takes the tile back to the user-name view; either way the typed password leaves the
// user with the attempt.
TEST_F(OtherUserTileTest, InTheCredentialDialogGetSerializationRunsAndEndsTheAttempt)
{
    struct Case {
        const char* name;
        std::u16string password;
        bool accepted;
    };
    installWithProvider({{"version", "v2"}});  // the version that hears of logon results
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    for (const Case& c : {Case{"right password", nc::utf8ToWide(kDemoPassword), true},
                          Case{"wrong Windows password", kWrongPassword, false}}) {
        SCOPED_TRACE(c.name);
        kestrov::OtherUserCredential& tile = selectOtherUserTile(CPUS_CREDUI);
        type(tile, FieldId::UsernameEdit, u".\\demo");
        const qvlogonui::SerializationAnswer first = passwordDriver().getSerialization();
        ASSERT_EQ(first.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_TRUE(isShown(FieldId::CredUIStatus));
        EXPECT_TRUE(isShown(FieldId::SecondFactorMethods));
        const std::size_t successes = successesSent();

        type(tile, FieldId::Password, c.password);
        const qvlogonui::SerializationAnswer second = passwordDriver().getSerialization();
        EXPECT_EQ(second.result, S_OK);
        ASSERT_EQ(second.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        ASSERT_TRUE(second.blockHandedOut) << "the dialog's caller gets the credential";
        const std::optional<PackedLogon> packed = readLogon(second.block);
        ASSERT_TRUE(packed.has_value());
        EXPECT_EQ(packed->user, u"demo");
        EXPECT_EQ(packed->password, c.password);
        EXPECT_EQ(successesSent(), successes + (c.accepted ? 1 : 0));
        EXPECT_TRUE(demo->GetPassword().empty());
        EXPECT_FALSE(tile.holdsOwnPassword());
        if (!c.accepted) expectUserNameView(tile);
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// ---- The password the tile puts on the shared user ------------------------------------------

// An attempt with a mistyped password that the user abandons leaves nothing behind: the next
// attempt for the same account packs the password typed then.
TEST_F(OtherUserTileTest, AnAbortedAttemptsPasswordDoesNotOutliveIt)
{
    installWithProvider();
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    ScriptedStatusSink cancelled;
    cancelled.cancelFrom = 1;
    const SignIn aborted = signIn(tile, u".\\demo", kWrongPassword, cancelled);
    EXPECT_EQ(aborted.answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_FALSE(aborted.answer.blockHandedOut);
    EXPECT_TRUE(demo->GetPassword().empty());
    EXPECT_FALSE(tile.holdsOwnPassword());

    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    const SignIn signIn = this->signIn(tile, u".\\demo", nc::utf8ToWide(kDemoPassword));
    ASSERT_TRUE(signIn.lsa.has_value());
    EXPECT_EQ(readLogon(signIn.answer.block)->password, nc::utf8ToWide(kDemoPassword));
    EXPECT_TRUE(signIn.signedIn());
    EXPECT_TRUE(demo->GetPassword().empty());
}

// After a sign-in with the second factor, the bypass interval makes the next attempt
// password-only: the password typed then is the one packed, never the one of the sign-in before.
TEST_F(OtherUserTileTest, APasswordOnlyAttemptNeverPacksThePasswordOfTheSignInBefore)
{
    installWithProvider({{"mfa_bypass_interval", 30}});
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    kestrov::OtherUserCredential& first = selectOtherUserTile();
    ASSERT_TRUE(signIn(first, u".\\demo", nc::utf8ToWide(kDemoPassword)).signedIn());
    EXPECT_TRUE(demo->GetPassword().empty());
    ASSERT_EQ(passwordDriver().unadvise(), S_OK);

    // demo's session is locked; the next enumeration forgets every resolution, as a full one
    // does, and makes a new tile.
    qvsim::Session session;
    session.domain = "PC1";
    session.userName = "demo";
    qvsim::setSession(session);
    nc::LoginFlow::LoginFlowResolver::getInstance().invalidateLFResolutions();
    kestrov::OtherUserCredential& second = selectOtherUserTile();
    ASSERT_EQ(submitName(second, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    ASSERT_FALSE(isShown(FieldId::SecondFactorMethods)) << "password only";
    type(second, FieldId::Password, kWrongPassword);
    const SignIn refused = submit(second, CPUS_LOGON);
    ASSERT_TRUE(refused.lsa.has_value());
    EXPECT_EQ(refused.lsa->status, STATUS_LOGON_FAILURE);
    EXPECT_EQ(readLogon(refused.answer.block)->password, kWrongPassword);
    EXPECT_FALSE(refused.signedIn());
    EXPECT_TRUE(demo->GetPassword().empty());
}

// The password kept for biometric logon after a success is the one the accepted logon carried:
// another text typed into field 12 while Windows' answer was still to come is not kept, and the
// password this tile put on the user goes once the result is booked.
TEST_F(OtherUserTileTest, ASuccessKeepsThePasswordTheAcceptedLogonCarried)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
    installWithProvider({{"passwordless_enabled", true}});
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    qvsim::setBiometricEnrolment(demo->sid, WINBIO_TYPE_FINGERPRINT);
    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    ASSERT_EQ(submitName(tile, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    type(tile, FieldId::Password, nc::utf8ToWide(kDemoPassword));
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
    ASSERT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_TRUE(answer.blockHandedOut);
    type(tile, FieldId::Password, u"Other-Passw0rd9");

    EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(demo->sid).view(),
              nc::utf8ToWide(kDemoPassword))
        << "the kept password is not the one Windows accepted";
    EXPECT_TRUE(demo->GetPassword().empty());
    EXPECT_FALSE(tile.holdsOwnPassword());
}

// A password another tile left on the cached user (a Remote Desktop connection's, say): what is
// typed in field 12 is packed instead, and the tile that replaced it clears it; a tile that never
// took the password leaves it where it is.
TEST_F(OtherUserTileTest, APasswordAnotherTileLeftIsNeitherPackedNorClearedByThisTile)
{
    installWithProvider();
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    demo->SetPassword(wide(kWrongPassword));

    kestrov::OtherUserCredential& tile = selectOtherUserTile();
    ASSERT_EQ(submitName(tile, u".\\demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_TRUE(isShown(FieldId::Password));
    EXPECT_EQ(focusedField(), static_cast<int>(toIndex(FieldId::Password)))
        << "the first factor is still to be typed";
    EXPECT_FALSE(tile._isFirstFactorCompleted());
    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
    EXPECT_EQ(demo->GetPassword().view(), kWrongPassword) << "Cancel left the other's password";
    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    EXPECT_EQ(demo->GetPassword().view(), kWrongPassword) << "so did the deselection";

    ASSERT_EQ(passwordDriver().select(), S_OK);
    const SignIn signIn = this->signIn(tile, u".\\demo", nc::utf8ToWide(kDemoPassword));
    ASSERT_TRUE(signIn.lsa.has_value());
    EXPECT_EQ(readLogon(signIn.answer.block)->password, nc::utf8ToWide(kDemoPassword));
    EXPECT_TRUE(signIn.signedIn());
    EXPECT_TRUE(demo->GetPassword().empty()) << "this tile replaced it, so it clears it";
}

// A Remote Desktop connection handed in demo with a mistyped password, which the intake puts on
// the cached user, and nobody tried the Remote Desktop tile. The session's next full enumeration
// offers the tile of a typed user: what is typed there is what the LSA receives.
TEST_F(OtherUserTileTest, AfterARemoteConnectionsWrongPasswordTheTypedOneSignsIn)
{
    qvsim::Session session;
    session.remote = true;
    qvsim::setSession(session);
    installWithProvider();
    ASSERT_EQ(provider_->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    qvlogonui::RemoteLogon connection;
    connection.kind = qvlogonui::RemoteLogonKind::InteractiveProtected;
    connection.domain = u".";
    connection.user = u"demo";
    connection.password = kWrongPassword;
    qvlogonui::SecretBytes packed = qvlogonui::packRemoteLogon(connection);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon{};
    logon.rgbSerialization = packed.data();
    logon.cbSerialization = static_cast<ULONG>(packed.size());
    ASSERT_EQ(provider_->SetSerialization(&logon), S_OK);
    const std::shared_ptr<kestrov::User> demo = cachedUser(".\\demo");
    ASSERT_EQ(demo->GetPassword().view(), kWrongPassword);

    ASSERT_EQ(enumerate().count, 1u);
    ASSERT_NE(dynamic_cast<kestrov::RDPPasswordCredential*>(
                  provider_->credentialsSnapshot().front().get()),
              nullptr);
    const Count again = enumerate();
    EXPECT_EQ(again.count, 1u);
    EXPECT_EQ(again.defaultTile, 0u);
    EXPECT_EQ(again.autoLogon, FALSE);
    kestrov::OtherUserCredential* tile = selectProvidersOtherUserTile();
    ASSERT_NE(tile, nullptr);

    const SignIn signIn = this->signIn(*tile, u".\\demo", nc::utf8ToWide(kDemoPassword));
    ASSERT_TRUE(signIn.lsa.has_value());
    EXPECT_EQ(readLogon(signIn.answer.block)->password, nc::utf8ToWide(kDemoPassword));
    EXPECT_TRUE(signIn.signedIn());
    EXPECT_EQ(signIn.lsa->user, "demo");
    // LogonUI lets go of the tile's events before the provider, which still lists it, goes.
    EXPECT_EQ(passwordDriver().unadvise(), S_OK);
}

// The credential dialog of a 32-bit caller asks for the 32-bit layout: the tile of a typed user
// that the provider makes for it packs its credential so, and only then.
TEST_F(OtherUserTileTest, AThirtyTwoBitCallersDialogGetsThe32BitLayout)
{
    constexpr DWORD kEnumerateAdmins = 0x100;
    installWithProvider({{"enabled_on_uac", true}});
    for (const DWORD flags : {kEnumerateAdmins, kEnumerateAdmins | CREDUIWIN_PACK_32_WOW}) {
        SCOPED_TRACE(flags);
        if (provider_->credentialsSnapshot().size() != 0) {
            // The dialog of the next caller gets a provider of its own.
            provider_->Release();
            ICredentialProvider* made = nullptr;
            ASSERT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider,
                                                        reinterpret_cast<void**>(&made)),
                      S_OK);
            provider_ = static_cast<kestrov::Provider*>(made);
        }
        ASSERT_EQ(provider_->SetUsageScenario(CPUS_CREDUI, flags), S_OK);
        ASSERT_EQ(enumerate().count, 1u);
        kestrov::OtherUserCredential* tile = selectProvidersOtherUserTile();
        ASSERT_NE(tile, nullptr);
        type(*tile, FieldId::UsernameEdit, u".\\demo");
        ASSERT_EQ(passwordDriver().getSerialization().response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        type(*tile, FieldId::Password, nc::utf8ToWide(kDemoPassword));

        const std::size_t earlierPacks = qvsim::credPackFlags().size();
        const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
        ASSERT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_TRUE(answer.blockHandedOut);
        const std::vector<std::uint32_t> packs = qvsim::credPackFlags();
        ASSERT_GT(packs.size(), earlierPacks);
        const std::uint32_t expected =
            (flags & CREDUIWIN_PACK_32_WOW) != 0 ? CRED_PACK_WOW_BUFFER : 0;
        for (std::size_t i = earlierPacks; i < packs.size(); ++i)
            EXPECT_EQ(packs[i] & CRED_PACK_WOW_BUFFER, expected) << i;
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
        ASSERT_EQ(passwordDriver().unadvise(), S_OK);
    }
}

}  // namespace
}  // namespace qvtest::mfa
