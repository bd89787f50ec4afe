// The password alone by policy: a user in the configuration's user_bypass list signs in with the
// password, no second factor is asked, and from Connect to the end of ReportResult the server
// hears only the login result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

class PolicyRoad : public RoadTest {};

TEST_F(PolicyRoad, AUserInTheBypassListSignsInWithThePasswordAlone)
{
    startServer();
    setUpMachine([](nlohmann::json& configuration) {
        configuration["store_seeds"] = false;
        configuration["user_bypass"] = {"demo"};
    });
    startSession();
    ASSERT_TRUE(selectDemo()) << screen();
    EXPECT_TRUE(logged("INFO", "User is in user_bypass list. User can login using only the password."));
    EXPECT_EQ(field(kMethodsField).state, CPFS_HIDDEN) << screen();
    EXPECT_TRUE(field(kMethodsField).items.empty());

    const std::size_t requestsBefore = server().requests().size();
    EXPECT_TRUE(session().type(kPasswordField, u"Demo-Passw0rd"));
    const auto outcome = session().submit();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(logged("DEBUG", "Credential does not have second factor, continue with empty validator"));
    ASSERT_TRUE(outcome->lsa.has_value());
    EXPECT_EQ(outcome->lsa->status, 0u);
    EXPECT_EQ(outcome->reportResult, S_OK);
    EXPECT_TRUE(session().signedInUser().has_value());

    ASSERT_TRUE(server().waitForAnswers(server().requests().size(), std::chrono::seconds(30)));
    const auto requests = server().requests();
    std::vector<Endpoint> sent;
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) sent.push_back(requests[i].endpoint);
    EXPECT_EQ(sent, std::vector<Endpoint>{Endpoint::Authenticated});
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "NONE", "demo"}}));
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

}  // namespace
}  // namespace qve2e
