// The enumeration when users' password tiles cannot be made, with a maker of the test's own that
// fails for chosen users: who stays among the users of the per-user tiles, and the error tile that
// stands in when no user got a tile and no tile of a typed user follows.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "credentials/error_credential.h"
#include "credentials/other_user_credential.h"
#include "platform/ole32.h"
#include "platform/sim/registry.h"
#include "runtime/messages.h"
#include "runtime/text_conversion.h"
#include "tests/provider/enumeration_fixture.h"
#include "tests/provider/failing_password_tile_maker.h"

namespace {

using qvtest::enumeration::Count;
using qvtest::enumeration::EnumerationTest;

class EnumerationFailureTest : public EnumerationTest {
protected:
    void TearDown() override
    {
        qvtest::setFailingPasswordTiles({});
        EnumerationTest::TearDown();
    }

    std::vector<std::string> usersOfThePerUserTiles() const
    {
        std::vector<std::string> names;
        for (const auto& user : provider_->usersForTest()) names.push_back(user->GetQualifiedName());
        return names;
    }
};

// Once one user got a tile, every later user counts as shown, whatever became of its own tile; a
// failing user before the first success does not.
TEST_F(EnumerationFailureTest, UsersAfterTheFirstShownOneAreKeptWhateverTheirTile)
{
    start(CPUS_LOGON, {"alice", "demo"});
    const struct {
        std::set<std::string> failing;
        std::string tileUser;
        std::vector<std::string> users;
    } cases[] = {
        {{"alice"}, ".\\demo", {".\\demo"}},
        {{"demo"}, ".\\alice", {".\\alice", ".\\demo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tileUser);
        qvtest::setFailingPasswordTiles(c.failing);
        qvtest::StderrCapture capture;
        const Count answer = enumerate();
        EXPECT_EQ(answer.hr, S_OK);
        ASSERT_EQ(answer.count, 1u);
        const auto list = tiles();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(isPasswordTile(list[0]));
        EXPECT_EQ(userOf(list[0]), c.tileUser);
        EXPECT_EQ(usersOfThePerUserTiles(), c.users);
        for (const auto& line : lines(capture))
            EXPECT_NE(line.text, "There are no credentials to display. Trying to add an "
                                 "ErrorCredential...");
    }
}

// Every password tile failing, with no tile of typed users to add: one error tile (message 60,
// Retry "Try again..."), which in an unlock stands for the first user and reports that SID.
TEST_F(EnumerationFailureTest, WhenNoUserGetsATileTheErrorTileStandsForThem)
{
    qvtest::setFailingPasswordTiles({"alice", "demo"});
    start(CPUS_UNLOCK_WORKSTATION, {"demo", "alice"});
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        std::string sid;  // what GetUserSid gives; "" for NULL
    } cases[] = {
        {CPUS_UNLOCK_WORKSTATION, aliceSid_},
        {CPUS_LOGON, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_EQ(provider_->SetUsageScenario(c.scenario, 0), S_OK);
        qvtest::StderrCapture capture;
        const Count answer = enumerate();
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(answer.count, 1u);
        EXPECT_EQ(answer.defaultTile, 0u);
        const auto list = tiles();
        ASSERT_EQ(list.size(), 1u);
        const auto* error = dynamic_cast<kestrov::ErrorCredential*>(list[0].get());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->getErrorText(), nc::i18n::getMessage(60));
        EXPECT_EQ(error->getRetryText(), "Try again...");
        EXPECT_TRUE(usersOfThePerUserTiles().empty());
        EXPECT_TRUE(has(lines(capture), "ERROR",
                        "User credentials could not be loaded: " + std::to_string(E_FAIL)));
        // The users' error tile, not the one of an empty list.
        for (const auto& line : lines(capture))
            EXPECT_NE(line.text, "There are no credentials to display. Trying to add an "
                                 "ErrorCredential...");

        LPWSTR sid = nullptr;
        EXPECT_EQ(list[0]->GetUserSid(&sid), S_OK);
        if (c.sid.empty()) {
            EXPECT_EQ(sid, nullptr);
        } else {
            ASSERT_NE(sid, nullptr);
            EXPECT_EQ(nc::wideToUtf8(std::u16string(sid)), c.sid);
        }
        CoTaskMemFree(sid);
    }
}

// Where the tile of a typed user follows (here because the last user's name is not to be shown),
// it stands in for the users whose tiles failed: no error tile.
TEST_F(EnumerationFailureTest, TheTileOfATypedUserStandsInForFailedUsers)
{
    qvsim::setRegistryDword(qvsim::SYSTEM_POLICIES_KEY, "DontDisplayLastUserName", 1);
    qvtest::setFailingPasswordTiles({"alice", "demo"});
    start(CPUS_LOGON, {"demo", "alice"});
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.count, 1u);
    EXPECT_EQ(answer.defaultTile, 0u);
    const auto list = tiles();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(dynamic_cast<kestrov::OtherUserCredential*>(list[0].get()), nullptr);
    EXPECT_TRUE(usersOfThePerUserTiles().empty());
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "User credentials could not be loaded: " + std::to_string(E_FAIL)));
}

}  // namespace
