// The multi-factor tile laid out for each action of its user's login-flow status, from the real
// resolution against the test identity server, as LogonUI receives it.
#include <gtest/gtest.h>

#include <string>

#include "environment/environment.h"
#include "runtime/exception.h"
#include "tests/mfa/layout_screens.h"

namespace qvtest::mfa {
namespace {

using MfaLayout = MfaLayoutTest;

TEST_F(MfaLayout, SecondFactorShowsTheListsSubmitAndFocusInOneBatch)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    installWithProvider();
    makeTile(alice());
    selectAndLoad();

    const auto calls = loadCalls();
    const auto [count, inside] = brackets(calls);
    EXPECT_EQ(count, 1) << "the layout reaches LogonUI as one batch";
    EXPECT_TRUE(inside);

    EXPECT_EQ(text(FieldId::SelectSecondFactor), "Choose an Authentication Method:");
    EXPECT_TRUE(shown(FieldId::SelectSecondFactor));
    EXPECT_EQ(view(FieldId::SecondFactorMethods).items,
              (std::vector<std::string>{"Passcode from SMS/text"}));
    EXPECT_EQ(view(FieldId::SecondFactorDevices).items,
              (std::vector<std::string>{"######4567", "######6543"}));
    EXPECT_TRUE(shown(FieldId::Submit));
    EXPECT_FALSE(shown(FieldId::Status)) << "the loading message is gone";
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 1);
    EXPECT_FALSE(tile().isValidated());
    EXPECT_EQ(focused(), toIndex(FieldId::Submit));
}

TEST_F(MfaLayout, RejectShowsAccessDeniedWithRetryAndNothingElse)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("stop");
    installWithProvider({{"allow_self_signed", true}});
    makeTile(alice());
    StderrCapture capture;
    selectAndLoad();

    EXPECT_EQ(text(FieldId::Status), kWarning + "Access is denied.");
    EXPECT_TRUE(shown(FieldId::Status));
    EXPECT_TRUE(shown(FieldId::Retry));
    EXPECT_FALSE(shown(FieldId::Submit));
    EXPECT_FALSE(shown(FieldId::TopWarning)) << "no notices";
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 0);
    for (const LogLine& line : lines(capture))
        EXPECT_EQ(line.text.find("First factor completed"), std::string::npos) << "no focus rule";
    EXPECT_FALSE(tile().isValidated());
}

TEST_F(MfaLayout, PasswordOnlyValidatesAndFocusesByTheFirstFactor)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("password");
    installWithProvider();
    makeTile(alice());
    makeTile(alice());
    tile(1).firstFactorComplete = false;
    selectAndLoad(0);
    selectAndLoad(1);

    for (std::size_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(tile(index).isValidated());
        EXPECT_TRUE(shown(FieldId::Submit, index));
        EXPECT_FALSE(shown(FieldId::SecondFactorMethods, index));
        EXPECT_EQ(tile(index).uiConfiguredCalls.load(), 1);
    }
    EXPECT_EQ(focused(0), toIndex(FieldId::Submit));
    EXPECT_EQ(focused(1), toIndex(FieldId::Password));
}

TEST_F(MfaLayout, RedirectHidesThePasswordAndOffersTheForm)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("redirect", "https://form.corp.example.com/step");
    installWithProvider();
    nc::getEnvironment().followIdpRedirects = true;
    makeTile(alice());
    selectAndLoad();

    EXPECT_TRUE(tile().isValidated());
    EXPECT_EQ(text(FieldId::Status), kWarning + "Additional information required.");
    EXPECT_FALSE(shown(FieldId::Password));
    EXPECT_EQ(text(FieldId::RedirectLink), kLink + "Click here to proceed.");
    EXPECT_TRUE(shown(FieldId::RedirectLink));
    EXPECT_TRUE(shown(FieldId::Retry));
    EXPECT_FALSE(shown(FieldId::Submit));
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 0);
}

}  // namespace
}  // namespace qvtest::mfa
