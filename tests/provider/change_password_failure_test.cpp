// The change-password tiles when some cannot be made, with makers of the test's own that fail for
// chosen users: the ERROR line and the error tile come only when no user got a tile.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/provider/failing_change_password_tile_makers.h"
#include "tests/provider/smart_cards_fixture.h"

namespace {

using qvtest::LogLine;
using qvtest::smartcards::SmartCardsTest;

class ChangePasswordFailureTest : public SmartCardsTest {
protected:
    void TearDown() override
    {
        qvtest::setFailingChangePasswordTiles({});
        SmartCardsTest::TearDown();
    }
};

TEST_F(ChangePasswordFailureTest, TheErrorTileComesOnlyWhenNoUserGotATile)
{
    // On the reset page's setting demo gets the tile through Windows, jdoe the reset page's.
    start(CPUS_CHANGE_PASSWORD, {demo(), jdoe()},
          {{"smartcard_authentication_enabled", false},
           {"change_password_mode", "idm_sspr"},
           {"idm_sspr_url", "https://sspr.corp.example.com/reset"}});
    const LogLine noTile{"ERROR", "Unable to add ChangePasswordCredential for any user"};
    const LogLine emptyList{
        "ERROR", "There are no credentials to display. Trying to add an ErrorCredential..."};
    const LogLine failed{"ERROR",
                         "Exception caught: (1383) the change-password tile cannot be made"};
    const struct {
        std::set<std::string> failing;
        std::vector<std::string> tiles;
    } cases[] = {
        {{"demo", "jdoe"}, {"error"}},
        {{"jdoe"}, {"change-password .\\demo"}},
        {{"demo"}, {"reset CORP\\jdoe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.failing));
        qvtest::setFailingChangePasswordTiles(c.failing);
        qvtest::StderrCapture capture;
        const Count answer = enumerate();
        EXPECT_EQ(answer, kOneTile);
        EXPECT_EQ(described(), c.tiles);
        const auto logged = lines(capture);
        const bool none = c.tiles == std::vector<std::string>{"error"};
        EXPECT_EQ(has(logged, noTile.level, noTile.text), none);
        EXPECT_EQ(has(logged, emptyList.level, emptyList.text), none);
        EXPECT_TRUE(has(logged, failed.level, failed.text));
    }
}

}  // namespace
