// The two tiles that never hand Windows a credential (the error tile and the password-reset
// tile), and the command links of the multi-factor tile, driven as LogonUI drives them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "credentials/error_credential.h"
#include "credentials/sspr_credential.h"
#include "platform/lsa_logon.h"
#include "platform/ole32.h"
#include "tests/credentials/password_tile_fixture.h"
#include "tests/support/fake_sinks.h"

namespace qvtest::mfa {
namespace {

using StatusTilesTest = PasswordTileTest;

// Drives logon tiles through the calls LogonUI makes and checks the field values, click results
// and log lines that come back. Each test installs the machine with its provider, then creates a
// tile directly or selects the fixture's password tile. Tiles whose fields are read have been
// advised and selected by then. A retry click travels from the tile through its owner to the
// events sink given to Advise, where the context value identifies the subscription. The two tiles
// that hand nothing in share one helper for the remaining calls.
constexpr UINT_PTR kAdviseContext = 0x5eed;

// The calls LogonUI makes of a tile that has nothing to hand in: each answers S_OK and leaves the
// out values as they were.
void expectNothingHandedIn(kestrov::Credential& tile)
{
    // The out values start from known values, so a credential, text or icon written by the tile
    // would show in the checks below.
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    EXPECT_EQ(tile.GetSerialization(&response, &serialization, &text, &icon), S_OK);
    EXPECT_EQ(response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(serialization.rgbSerialization, nullptr);
    EXPECT_EQ(text, nullptr);
    // A failed logon is where a tile could have something to say, so the text and icon are checked
    // again after it.
    EXPECT_EQ(tile.ReportResult(STATUS_LOGON_FAILURE, 0, &text, &icon), S_OK);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(icon, CPSI_NONE);
    // The tile gets no query-continue object here and has to answer without using one.
    EXPECT_EQ(tile.Connect(nullptr), S_OK);
}

TEST_F(StatusTilesTest, ErrorTileShowsItsTextAndRetryMakesLogonUIEnumerateAgain)
{
    installWithProvider();
    FakeProviderEvents events;
    ASSERT_EQ(provider_->Advise(&events, kAdviseContext), S_OK);
    auto [tile, hr] = kestrov::Credential::create<kestrov::ErrorCredential>(
        CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_),
        std::string("Nothing to show here."), std::string(), 0, nullptr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(tile->_getTileImageId(), 110u);
    EXPECT_EQ(tile->_getTitleMessageId(), 94);
    EXPECT_EQ(tile->getRetryText(), "Try again...");

    qvlogonui::TileDriver& driver = drive(*tile);
    ASSERT_EQ(driver.advise(), S_OK);
    ASSERT_EQ(driver.select(), S_OK);
    // The shown message is the text given at creation with kWarning put before it, while the retry
    // link below carries its text bare.
    EXPECT_EQ(driver.shown(toIndex(FieldId::FingerprintMessage)).text.value_or(""),
              kWarning + "Nothing to show here.");
    const qvlogonui::FieldView retry = driver.shown(toIndex(FieldId::Retry));
    EXPECT_EQ(retry.state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(retry.text.value_or(""), "Try again...") << "no glyph";

    for (DWORD other : {toIndex(FieldId::CustomSubmit), toIndex(FieldId::Command), DWORD{43}})
        EXPECT_EQ(tile->CommandLinkClicked(other), E_INVALIDARG) << other;
    // The refused clicks above must not have reached the provider; an event at this point would
    // make the check after the real click meaningless.
    EXPECT_TRUE(events.contexts.empty());
    EXPECT_EQ(tile->CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
    // Comparing the whole list proves one notification, carrying the context passed to Advise:
    // {0x5eed}. A second event or another context would fail.
    EXPECT_EQ(events.contexts, std::vector<UINT_PTR>{kAdviseContext});

    expectNothingHandedIn(*tile);
    // The events sink is a local of this test, so the provider lets go of it before it goes out of
    // scope.
    ASSERT_EQ(provider_->UnAdvise(), S_OK);
}

TEST_F(StatusTilesTest, ErrorTileWithoutProviderRetriesNothing)
{
    installWithProvider();
    auto [tile, hr] = kestrov::Credential::create<kestrov::ErrorCredential>(
        CPUS_UNLOCK_WORKSTATION, DWORD{0}, nullptr, std::string("Failed."),
        std::string("Again"), 1, alice());
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(tile->getRetryText(), "Again");
    // With a null owner there is nobody to ask for a new enumeration, yet the click gives the same
    // S_OK as with a provider.
    EXPECT_EQ(tile->CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
}

TEST_F(StatusTilesTest, PasswordResetTileOffersTheResetLinkAndNoUser)
{
    installWithProvider({{"access_level", 4}, {"idm_sspr_url", "https://127.0.0.1:1/reset"}});
    // Capturing starts before the tile is created, because the log line checked below is written
    // during creation.
    StderrCapture capture;
    auto [tile, hr] = kestrov::Credential::create<kestrov::SSPRCredential>();
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(has(lines(capture), "INFO", "Adding SSPR credential"));
    EXPECT_EQ(tile->_getTileImageId(), 122u);
    EXPECT_EQ(tile->_getTitleMessageId(), 149);

    qvlogonui::TileDriver& driver = drive(*tile);
    ASSERT_EQ(driver.advise(), S_OK);
    ASSERT_EQ(driver.select(), S_OK);
    const qvlogonui::FieldView command = driver.shown(toIndex(FieldId::Command));
    EXPECT_EQ(command.state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(command.text.value_or(""), kLink + "Click to update your password");

    // The start value is deliberately not null and is never dereferenced: finding nullptr
    // afterwards proves that GetUserSid wrote it, which a null start could not show.
    LPWSTR sid = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(tile->GetUserSid(&sid), S_OK);
    EXPECT_EQ(sid, nullptr);
    // Retry, which the error tile answers, is refused here. The Command link itself is not
    // clicked, so the test does not follow the reset address.
    for (DWORD other : {toIndex(FieldId::Retry), toIndex(FieldId::RedirectLink)})
        EXPECT_EQ(tile->CommandLinkClicked(other), E_INVALIDARG) << other;
    expectNothingHandedIn(*tile);
}

// The multi-factor tile's links: ids it does not handle are refused, a link its layout does not
// show does nothing, the custom submit link asks the provider to submit the tile once shown, and
// the redirect link does nothing without a redirect status.
TEST_F(StatusTilesTest, MultiFactorLinksDispatch)
{
    installWithProvider();
    OpenPasswordTile& tile = selectPasswordTile(aliceAskedForSecondFactor(), CPUS_LOGON);
    for (DWORD unhandled : {toIndex(FieldId::BiometricAction), toIndex(FieldId::Submit), DWORD{43}})
        EXPECT_EQ(tile.CommandLinkClicked(unhandled), E_INVALIDARG) << unhandled;

    // The click returns S_OK whether or not it does anything, so the number of records in the
    // driver's log is what shows that the screen stayed as it was.
    const std::size_t before = passwordDriver().log().records().size();
    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::RedirectLink)), S_OK);
    EXPECT_EQ(passwordDriver().log().records().size(), before)
        << "no screen change without a redirect status";

    {
        // This capture ends with the block, which keeps the lines of the hidden click apart from
        // those of the later click, where the text denied here is expected.
        StderrCapture hidden;
        EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::CustomSubmit)), S_OK);
        EXPECT_FALSE(has(lines(hidden), "DEBUG",
                         "Custom Submit button press, pushing auto-submit event"));
        EXPECT_TRUE(has(lines(hidden), "DEBUG",
                        "Command link 28 clicked while the tile does not show it, nothing done"));
    }
    // Shown, as the Remote Desktop tile's suggestion shows it.
    ASSERT_EQ(tile.setFieldState(toIndex(FieldId::CustomSubmit), CPFS_DISPLAY_IN_SELECTED_TILE,
                                 CPFIS_NONE, true),
              S_OK);
    // The click and its S_OK are the same as before; only the field's state has changed, so the
    // log line is what tells the two outcomes apart.
    StderrCapture capture;
    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::CustomSubmit)), S_OK);
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Custom Submit button press, pushing auto-submit event"));
}

}  // namespace
}  // namespace qvtest::mfa
