#include "tests/e2e/card_roads.h"

#include "platform/sim/lsa.h"
#include "tests/support/steady_clock_driver.h"

namespace qve2e {

void CardRoadTest::startJdoeServer(const std::vector<std::string>& approvalScript)
{
    startServer([&](qvtestidp::ServerConfig& config) {
        if (!approvalScript.empty()) config.users.at("jdoe").approvalScript = approvalScript;
        // Each session loads the module anew, with a request id of its own.
        config.sameRequestId = false;
    });
}

void CardRoadTest::setUpCards(const std::vector<std::string>& approvalScript,
                              const std::function<void(qvlogonui::MachineProfile&)>& adjust,
                              const std::function<void(nlohmann::json&)>& configure)
{
    startJdoeServer(approvalScript);
    setUpMachine(configure,
                 [&](qvlogonui::MachineProfile& profile) {
                     profile.clocks.monotonicRate = 20;
                     profile.clocks.systemTime = realUnixSeconds() * kTicksPerSecond;
                     if (adjust) adjust(profile);
                 },
                 qvtest::readFile(QV_SMART_CARD_PROFILE));
}

std::optional<std::size_t> CardRoadTest::tileOf(const std::string& title, const std::string& user,
                                                const std::string& notTitle)
{
    const auto tiles = session().tiles();
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        std::string shownTitle;
        bool showsUser = user.empty();
        for (const auto& view : tiles[i].fields) {
            const std::string text = view.text.value_or("");
            if (view.descriptor.id == kTitleField) shownTitle = text;
            if (!user.empty() && text.find(user) != std::string::npos) showsUser = true;
        }
        if (!shownTitle.starts_with(title)) continue;
        if (!notTitle.empty() && shownTitle.starts_with(notTitle)) continue;
        if (showsUser) return i;
    }
    return std::nullopt;
}

std::vector<std::size_t> CardRoadTest::tilesTitled(const std::string& title)
{
    std::vector<std::size_t> found;
    const auto tiles = session().tiles();
    for (std::size_t i = 0; i < tiles.size(); ++i)
        for (const auto& view : tiles[i].fields)
            if (view.descriptor.id == kTitleField && view.text.value_or("").starts_with(title))
                found.push_back(i);
    return found;
}

std::vector<std::size_t> CardRoadTest::cardTiles() { return tilesTitled(kCardTitle); }

std::optional<std::size_t> CardRoadTest::firstCardTile()
{
    const auto found = cardTiles();
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<std::size_t> CardRoadTest::placeholders() { return tilesTitled(kPlaceholderTitle); }

std::optional<std::size_t> CardRoadTest::jdoesPlaceholder()
{
    const auto found = placeholders();
    if (found.empty()) return std::nullopt;
    return found.front();
}

bool CardRoadTest::readCards(std::size_t placeholder)
{
    if (!session().select(placeholder)) return false;
    return qvtest::eventually(
        [&] {
            session().processEvents();
            return firstCardTile().has_value();
        },
        std::chrono::seconds(30));
}

qvlogonui::SubmitOutcome CardRoadTest::signInWithCard(const std::string& pin,
                                                      const std::string& method,
                                                      const std::string& code)
{
    const auto tile = firstCardTile();
    EXPECT_TRUE(tile.has_value()) << screen();
    if (!tile || !session().select(*tile)) return {};
    return signInOnSelected(pin, method, code);
}

qvlogonui::SubmitOutcome CardRoadTest::signInOnSelected(const std::string& pin,
                                                        const std::string& method,
                                                        const std::string& code)
{
    // The load lays the tile out field by field, the methods' items one by one; Submit shows last.
    const bool laidOut = qvtest::eventually(
        [&] {
            return field(kSubmitField).state != CPFS_HIDDEN &&
                   field(kMethodsField).state != CPFS_HIDDEN;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(laidOut) << screen();
    const auto item = listItem(kMethodsField, method);
    EXPECT_TRUE(item.has_value()) << "no method " << method << "\n" << screen();
    if (!laidOut || !item) return {};
    EXPECT_NE(field(kTitleField).text.value_or("").find(kJdoeUpn), std::string::npos) << screen();
    EXPECT_TRUE(session().choose(kMethodsField, *item));
    EXPECT_NE(field(kPinField).state, CPFS_HIDDEN) << screen();
    EXPECT_TRUE(session().type(kPinField, wideText(pin)));
    if (!code.empty()) {
        EXPECT_TRUE(session().type(kOtpField, wideText(code)));
    }
    const auto outcome = session().submit();
    EXPECT_TRUE(outcome.has_value()) << screen();
    return outcome.value_or(qvlogonui::SubmitOutcome{});
}

void CardRoadTest::expectSignedIn(const qvlogonui::SubmitOutcome& outcome,
                                  const std::string& reader, const std::string& container,
                                  std::uint32_t messageType)
{
    ASSERT_TRUE(outcome.lsa.has_value()) << screen();
    EXPECT_EQ(outcome.lsa->status, 0u) << screen();
    EXPECT_EQ(outcome.reportResult, S_OK);
    EXPECT_EQ(session().signedInUser(), kJdoeUpn) << screen();
    const auto calls = qvsim::lsaCalls();
    ASSERT_FALSE(calls.empty());
    const auto& logon = calls.back();
    EXPECT_EQ(logon.function, "LsaLogonUser");
    EXPECT_EQ(logon.messageType, messageType);
    EXPECT_EQ(logon.user, kJdoeUpn);
    EXPECT_EQ(logon.reader, reader);
    EXPECT_EQ(logon.container, container);
}

void CardRoadTest::expectRefused(const qvlogonui::SubmitOutcome& outcome, std::uint32_t status,
                                 const std::string& text)
{
    ASSERT_TRUE(outcome.lsa.has_value()) << screen();
    EXPECT_EQ(outcome.lsa->status, status) << screen();
    EXPECT_NE(outcome.resultText.find(text), std::string::npos) << outcome.resultText;
    EXPECT_FALSE(session().signedInUser().has_value()) << screen();
}

std::vector<std::string> CardRoadTest::secrets() const
{
    return {kJdoePin, kWrongPin, kApiSecret, kJdoeSeed, kDemoPassword};
}

}  // namespace qve2e
