// The placeholder of the smart-card tiles: what it shows, the card reading its selection starts
// (or the loading message while one runs), the refresh events it lets through however the start
// ends, and the credential it never hands out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/credentials/card_tile_fixture.h"

namespace qvtest::mfa {
namespace {

const std::string kConnect = "Connect a smart card";
const std::string kCardsLoadingMessage = kHourglass + "Checking smart card status...";

using PlaceholderTest = CardTileTest;

TEST_F(PlaceholderTest, ItAsksForACardAndStartsTheReadingUnlessOneRuns)
{
    installForCards();
    struct Case {
        const char* name;
        bool withUser;
        std::int32_t readingStatus;
        bool starts;
        std::string smartCardText;
    };
    const Case cases[] = {
        {"no reading yet, no user", false, 0, true, kConnect},
        {"no reading yet, jdoe's", true, 0, true, kConnect},
        {"a reading runs", false, 1, false, kCardsLoadingMessage},
        {"a reading ended", true, 2, true, kConnect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner_.readingStatus = c.readingStatus;
        const int startsBefore = owner_.readingStarts.load();
        auto& tile = make<kestrov::LoadSmartCardsCredential>(
            CPUS_LOGON, c.withUser ? jdoeWith(kAskForSecondFactor) : nullptr);
        EXPECT_EQ(tile._getTileImageId(), 125u);
        EXPECT_EQ(tile.getAuthMethod(), nc::kSmartcard);
        EXPECT_EQ(tile._getFirstFactorFieldId(), toIndex(FieldId::SmartCard));
        ASSERT_EQ(passwordDriver().advise(), S_OK);
        EXPECT_EQ(textOf(FieldId::Title), "Load Smart card Logon");
        EXPECT_EQ(passwordDriver().selectWithoutOutPointer(), E_INVALIDARG);
        owner_.refreshEnabled = false;

        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_EQ(passwordDriver().autoLogon(), std::optional<bool>(false));
        EXPECT_EQ(textOf(FieldId::SmartCard), c.smartCardText);
        EXPECT_EQ(field(FieldId::SmartCard).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(field(FieldId::Status).state, CPFS_HIDDEN);
        EXPECT_EQ(owner_.readingStarts.load() - startsBefore, c.starts ? 1 : 0);
        EXPECT_TRUE(owner_.refreshEnabled.load());
        EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "the placeholder loads no status";
    }
}

TEST_F(PlaceholderTest, RefreshEventsFlowAgainWhenTheReadingCannotStart)
{
    installForCards();
    owner_.failReadingStart = true;
    make<kestrov::LoadSmartCardsCredential>(CPUS_LOGON, nullptr);
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    owner_.refreshEnabled = false;
    EXPECT_TRUE(FAILED(passwordDriver().select()));
    EXPECT_EQ(owner_.readingStarts.load(), 1);
    EXPECT_TRUE(owner_.refreshEnabled.load());
}

TEST_F(PlaceholderTest, HidingTheLoadingMessageAsksForACardAgain)
{
    installForCards();
    owner_.readingStatus = 1;
    auto& tile = make<kestrov::LoadSmartCardsCredential>(CPUS_LOGON, nullptr);
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_EQ(textOf(FieldId::SmartCard), kCardsLoadingMessage);

    EXPECT_EQ(tile.hideSmartcardLoadingMessage(), S_OK);
    EXPECT_EQ(textOf(FieldId::SmartCard), kConnect);
    EXPECT_EQ(field(FieldId::SmartCard).state, CPFS_DISPLAY_IN_SELECTED_TILE);
}

TEST_F(PlaceholderTest, ItNeverHandsOutACredential)
{
    installForCards();
    auto& tile = make<kestrov::LoadSmartCardsCredential>(CPUS_LOGON, jdoeWith(kAskForSecondFactor));
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    type(tile, FieldId::Pin, kJdoePinWide);

    const SignIn signIn = submit(tile, CPUS_LOGON);
    EXPECT_EQ(signIn.answer.result, S_OK);
    EXPECT_EQ(signIn.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(signIn.answer.blockHandedOut);
    EXPECT_FALSE(signIn.lsa.has_value());
    const qvlogonui::SerializationAnswer again = passwordDriver().getSerialization();
    EXPECT_EQ(again.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(again.blockHandedOut);

    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    EXPECT_EQ(tile.GetSerialization(nullptr, &serialization, &text, &icon), E_INVALIDARG);
    EXPECT_EQ(serialization.rgbSerialization, nullptr);
}

}  // namespace
}  // namespace qvtest::mfa
