// The provider's refresh gate and change-password state as the tiles reach them, and a selection
// that always leaves refresh events running once it passed its argument check.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/mfa/mfa_fixture.h"
#include "tests/support/fake_sinks.h"

namespace qvtest::mfa {
namespace {

using MfaRefreshGate = MfaTileTest;

// The steps share one provider and run in order, each starting from the gate its predecessor left,
// so a row cannot be moved or dropped alone. "enter without a user" expects true only because
// "enable again" opened the gate just before it.
TEST_F(MfaRefreshGate, PausesAndResumesUnlessFrozenByTheChangePasswordState)
{
    installWithProvider();
    kestrov::CredentialOwner& owner = *provider_;
    EXPECT_FALSE(provider_->refreshUIEventsEnabled()) << "a new provider starts paused";

    struct Step {
        const char* what;
        std::function<void()> run;
        LogLine logged;
        bool enabledAfter;
    };
    const auto user = alice();
    // While the change-password state holds, enable and disable both log that they are unable and
    // leave the gate shut; leaving the state opens it without a separate enable.
    const std::vector<Step> steps = {
        {"enable", [&] { owner.enableRefreshUIEvents(); }, {"DEBUG", "Enabling fresh ui events"}, true},
        {"disable", [&] { owner.disableRefreshUIEvents(); },
         {"DEBUG", "Temporary disabling refresh ui events"}, false},
        {"enable again", [&] { owner.enableRefreshUIEvents(); },
         {"DEBUG", "Enabling fresh ui events"}, true},
        {"enter without a user", [&] { owner.enterOnUserChangePasswordState(nullptr); },
         {"ERROR", "No user to enter on user change password state"}, true},
        {"enter", [&] { owner.enterOnUserChangePasswordState(user); },
         {"DEBUG", "Temporary disabling refresh ui events"}, false},
        {"enable while frozen", [&] { owner.enableRefreshUIEvents(); },
         {"DEBUG", "Unable to enable fresh ui events, refresh events changes condition stoped"},
         false},
        {"disable while frozen", [&] { owner.disableRefreshUIEvents(); },
         {"DEBUG", "Unable to temporary disabling refresh ui events, refresh events changes "
                   "condition stoped"},
         false},
        {"leave", [&] { owner.leaveUserChangePasswordState(); },
         {"DEBUG", "Enabling fresh ui events"}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A fresh capture for each step keeps a line logged earlier from passing for this step's.
        // "Enabling fresh ui events" is expected from three rows, so a shared capture would prove
        // little for the later two.
        StderrCapture capture;
        step.run();
        EXPECT_TRUE(has(lines(capture), step.logged.level, step.logged.text));
        EXPECT_EQ(provider_->refreshUIEventsEnabled(), step.enabledAfter);
        // The extra checks find their row by its text: renaming a row in the table without
        // changing it here skips the check silently.
        if (std::string(step.what) == "enter without a user") {
            EXPECT_EQ(owner.getChangePasswordUser(), nullptr) << "nothing changed";
        }
        if (std::string(step.what) == "enter") {
            EXPECT_EQ(owner.getChangePasswordUser(), user);
        }
    }
    EXPECT_EQ(owner.getChangePasswordUser(), nullptr);
    EXPECT_EQ(owner.getLoadConnectedScTaskStatus(), 0);
    EXPECT_EQ(owner.provider(), provider_);
}

TEST_F(MfaRefreshGate, ASelectionThatLaysTheTileOutAndThrowsStillResumesRefreshEvents)
{
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());
    // The first selection has to succeed and leave the gate open, so that the second one differs
    // only in the layout that throws.
    ASSERT_TRUE(provider_->refreshUIEventsEnabled());

    // Laid out at once on LogonUI's thread, the layout throws.
    provider_->disableRefreshUIEvents();
    // The gate was shut by hand just above, so finding it open at the end can only be the work of
    // the failed select. The exception must also reach the driver as a failed HRESULT, not as a
    // throw.
    tile().firstFactorLayout = []() -> HRESULT { throw std::runtime_error("layout"); };
    EXPECT_TRUE(FAILED(driver.select()));
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());
}

TEST_F(MfaRefreshGate, UserArrayIsReportedOnceLogonUIHandsItOver)
{
    installWithProvider();
    EXPECT_FALSE(provider_->hasUserArray());
    static qvtest::FakeUserArray users;  // outlives the provider, which keeps a reference
    ASSERT_EQ(provider_->SetUserArray(&users), S_OK);
    EXPECT_TRUE(provider_->hasUserArray());
}

}  // namespace
}  // namespace qvtest::mfa
