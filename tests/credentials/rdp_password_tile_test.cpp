// The Remote Desktop tile for "demo", whose connection handed in his name and, with Network Level
// Authentication, his password: it asks for the password only when none came, submits itself under
// a password-only status, and asks for the password once an attempt with the connection's one
// ended without a logon.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/lsa_logon.h"
#include "platform/sim/lsa.h"
#include "tests/credentials/card_tile_fixture.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;

class RdpTileTest : public CardTileTest {
protected:
    void SetUp() override
    {
        CardTileTest::SetUp();
        remoteSession();
    }

    // demo as the enumeration makes him from the connection: with its password, or without one.
    std::shared_ptr<kestrov::User> demoFromConnection(bool withPassword,
                                                      nc::LoginFlow::LoginFlowAction action,
                                                      nc::LoginFlow::LoginFlowReason reason =
                                                          nc::LoginFlow::kCapabilities)
    {
        auto user = std::make_shared<kestrov::User>("demo", ".", demoSid_);
        if (withPassword) user->SetPassword(wide(u"Demo-Pa55word"));
        std::vector<nc::Capability> capabilities;
        if (action == kAskForSecondFactor) capabilities.push_back(kDemoPhone);
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(action, std::move(capabilities),
                                                                "", reason, 10, false));
        return user;
    }

    kestrov::RDPPasswordCredential& selectRdpTile(std::shared_ptr<kestrov::User> user)
    {
        auto& tile = make<kestrov::RDPPasswordCredential>(CPUS_LOGON, std::move(user));
        selectLatest(tile);
        return tile;
    }

    // The account the LSA signed in: demo, with the password of the connection or the one typed.
    static void expectDemoSignedIn(const SignIn& signIn)
    {
        EXPECT_TRUE(signIn.signedIn());
        ASSERT_TRUE(signIn.lsa.has_value());
        EXPECT_EQ(signIn.lsa->user, "demo");
    }
};

TEST_F(RdpTileTest, TheConnectionsPasswordStandsForField12)
{
    installForCards();
    auto user = demoFromConnection(true, kAskForSecondFactor);
    auto& tile = selectRdpTile(user);
    EXPECT_EQ(tile.getAuthMethod(), nc::kPassword);
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
    EXPECT_EQ(tile._getFirstFactorFieldId(), toIndex(FieldId::Submit));
    EXPECT_TRUE(tile._isFirstFactorCompleted());
    EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(userSid(tile), std::make_pair(S_FALSE, std::string())) << "although it has a user";

    const SignIn signIn = submit(tile, CPUS_LOGON);
    expectDemoSignedIn(signIn);
    EXPECT_TRUE(owner_.autoSubmits().empty());
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN) << "never shown on the way";
}

TEST_F(RdpTileTest, APasswordOnlyStatusSubmitsTheTileOnce)
{
    installForCards();
    auto& tile = selectRdpTile(demoFromConnection(true, kPasswordOnly));
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
    EXPECT_EQ(owner_.autoSubmits(), std::vector<std::string>{tile.getId()});
    // LogonUI submits the default tile the provider names after the request.
    expectDemoSignedIn(submit(tile, CPUS_LOGON));
    EXPECT_EQ(owner_.autoSubmits().size(), 1u);
}

TEST_F(RdpTileTest, WithoutThePasswordField12IsAskedAndNothingSubmitsItself)
{
    installForCards();
    auto& tile = selectRdpTile(demoFromConnection(false, kPasswordOnly));
    EXPECT_EQ(field(FieldId::Password).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_TRUE(submitPlacedBeside(FieldId::Password));
    EXPECT_EQ(tile._getFirstFactorFieldId(), toIndex(FieldId::Password));
    EXPECT_FALSE(tile._isFirstFactorCompleted());
    EXPECT_TRUE(owner_.autoSubmits().empty());

    type(tile, FieldId::Password, u"Demo-Pa55word");
    expectDemoSignedIn(submit(tile, CPUS_LOGON));
}

// Password-only by the adaptive verdict for a user the suggestion applies to: no submit by
// itself; "Sign in" is the way on, with the message that says so.
TEST_F(RdpTileTest, APasswordOnlyVerdictWithTheSuggestionOffersSignInInstead)
{
    installForCards({{"suggest_first_login", true}, {"adaptive_enabled", true}});
    owner_.userArray = true;
    auto& tile = selectRdpTile(demoFromConnection(true, kPasswordOnly, nc::LoginFlow::kAdaptive));
    ASSERT_TRUE(tile.getSuggestFirstLoginState().has_value());
    EXPECT_EQ(tile.getSuggestFirstLoginState()->state, 3);
    EXPECT_TRUE(owner_.autoSubmits().empty());
    EXPECT_EQ(textOf(FieldId::CustomSubmit), "Sign in");
    EXPECT_EQ(field(FieldId::CustomSubmit).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(textOf(FieldId::SuggestFirstLoginMessage),
              kLightBulb +
                  "Click on \"Sign in\" button to log in.\nBut if you'll ever work offline from "
                  "the network, log in once with second factors to establish them.");
    EXPECT_EQ(textOf(FieldId::FieldSeparator), "\n");
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
}

// An attempt with the connection's password that signs nobody in drops it from the user: the
// next layout asks for field 12.
TEST_F(RdpTileTest, AFailedOrAbortedAttemptDropsTheConnectionsPassword)
{
    struct Case {
        const char* name;
        std::size_t cancelFrom;  // 0: the push is refused
    };
    otherUsers_["demo"].approvalScript = {"DENIED"};
    installForCards();
    for (const Case c : {Case{"aborted", 1}, Case{"second factor refused", 0}}) {
        SCOPED_TRACE(c.name);
        auto user = demoFromConnection(true, kAskForSecondFactor);
        auto& tile = selectRdpTile(user);
        ASSERT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
        ScriptedStatusSink status;
        status.cancelFrom = c.cancelFrom;
        passwordDriver().connect(&status);
        const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
        EXPECT_TRUE(user->GetPassword().empty()) << "dropped by the attempt, before Windows reports";
        EXPECT_EQ(answer.blockHandedOut, c.cancelFrom == 0) << "a logon Windows refuses";
        if (answer.blockHandedOut) {
            std::vector<std::uint8_t> block = answer.block;
            const qvlogonui::LsaOutcome lsa =
                qvlogonui::handToLsa(block.data(), answer.size, answer.package, CPUS_LOGON);
            EXPECT_EQ(lsa.status, STATUS_LOGON_FAILURE);
            report(tile, lsa.status, lsa.subStatus);
        }

        reselect(tile);
        EXPECT_EQ(field(FieldId::Password).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(tile._getFirstFactorFieldId(), toIndex(FieldId::Password));
    }
    EXPECT_TRUE(owner_.autoSubmits().empty());
}

}  // namespace
}  // namespace qvtest::mfa
