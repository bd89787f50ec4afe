// The smart-card loading tiles a full enumeration adds: one per shown user and, where typed users
// get tiles, one without user, right after the users' password tiles; none while smart cards are
// off or no reader is connected. The enumeration asks only for the reader list: no card is read
// on LogonUI's thread.
//
// Each row runs in a process of its own (its configuration is the process's).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/calls.h"
#include "platform/sim/sessions.h"
#include "tests/provider/smart_cards_fixture.h"

namespace {

using qvtest::smartcards::SmartCardsTest;

struct PlaceholderRow {
    const char* name;
    bool smartCards = true;
    int readers = 1;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    bool joined = true;
    bool demoOnly = false;        // LogonUI's array holds demo alone
    bool withoutArray = false;    // no array: in an unlock, the session's user
    bool multipleUser = false;
    std::vector<std::string> tiles;  // described as the fixture does
};

std::ostream& operator<<(std::ostream& out, const PlaceholderRow& row) { return out << row.name; }

class PlaceholderTest : public SmartCardsTest,
                        public ::testing::WithParamInterface<PlaceholderRow> {};

TEST_P(PlaceholderTest, LoadingTilesFollowThePasswordTiles)
{
    const PlaceholderRow& row = GetParam();
    if (!row.joined) qvsim::setWorkgroup("WORKGROUP");
    if (row.withoutArray) {
        qvsim::Session session;
        session.domain = "CORP";
        session.userName = "jdoe";
        qvsim::setSession(session);
    }
    for (int i = 0; i < row.readers; ++i) {
        const std::string reader = i == 0 ? qvtest::smartcards::kReaderA : "Reader " + std::to_string(i);
        qvsim::plugInSmartCardReader({reader, 0x20, qvtest::smartcards::jdoeCard()});
    }
    std::vector<qvlogonui::LogonUser> users;
    if (!row.withoutArray) {
        users.push_back(demo());
        if (!row.demoOnly) users.push_back(jdoe());
    }
    start(row.scenario, users,
          {{"smartcard_authentication_enabled", row.smartCards},
           {"multiple_user", row.multipleUser}});

    // A card read on LogonUI's thread would wait here until the test let it go.
    qvsim::holdCalls("SCardConnectW");
    qvtest::StderrCapture capture;
    auto enumerating = std::async(std::launch::async, [&] { return enumerate(); });
    const bool returned =
        enumerating.wait_for(qvtest::MUST_HAPPEN_WITHIN) == std::future_status::ready;
    qvsim::releaseCalls("SCardConnectW");
    ASSERT_TRUE(returned);
    const Count answer = enumerating.get();
    EXPECT_EQ(answer.hr, S_OK);

    const auto all = described();
    std::vector<std::string> placeholders;
    bool afterPasswordTiles = true;
    bool placeholderSeen = false;
    for (const std::string& tile : all) {
        const bool placeholder = tile.rfind("placeholder", 0) == 0;
        if (placeholder) placeholders.push_back(tile);
        if (!placeholder && placeholderSeen && tile.rfind("password", 0) == 0)
            afterPasswordTiles = false;
        placeholderSeen |= placeholder;
    }
    EXPECT_EQ(placeholders, row.tiles) << ::testing::PrintToString(all);
    EXPECT_TRUE(afterPasswordTiles) << ::testing::PrintToString(all);
    EXPECT_EQ(answer.count, all.size());

    // Each placeholder announces itself, with its user or as the one without user.
    const auto logged = lines(capture);
    const auto list = tiles();
    for (const auto& tile : list) {
        if (describe(tile).rfind("placeholder", 0) != 0) continue;
        const std::shared_ptr<kestrov::User> user = tile->getUser();
        const std::string line =
            user ? "Adding Smartcard credential for user '" + user->GetQualifiedName() +
                       "' (Id=" + tile->getId() + ")"
                 : "Adding Other User Smartcard credential (Id=" + tile->getId() + ")";
        EXPECT_TRUE(has(logged, "INFO", line)) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlaceholderTest,
    ::testing::Values(
        PlaceholderRow{.name = "SmartCardsOff", .smartCards = false},
        PlaceholderRow{.name = "NoReader", .readers = 0},
        PlaceholderRow{.name = "TwoUsersAndTypedUsers",
                       .tiles = {"placeholder .\\demo", "placeholder CORP\\jdoe", "placeholder"}},
        PlaceholderRow{.name = "TwoReadersStillOnePerUser",
                       .readers = 2,
                       .tiles = {"placeholder .\\demo", "placeholder CORP\\jdoe", "placeholder"}},
        PlaceholderRow{.name = "WorkgroupDemoOnly",
                       .joined = false,
                       .demoOnly = true,
                       .tiles = {"placeholder .\\demo"}},
        PlaceholderRow{.name = "MultipleUser", .multipleUser = true, .tiles = {"placeholder"}},
        PlaceholderRow{.name = "UnlockOfTheSessionsUser",
                       .scenario = CPUS_UNLOCK_WORKSTATION,
                       .withoutArray = true,
                       .tiles = {"placeholder CORP\\jdoe"}}),
    [](const ::testing::TestParamInfo<PlaceholderRow>& info) { return info.param.name; });

}  // namespace
