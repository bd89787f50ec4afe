/*
 * Plays the two-step sign-in in which a name is typed first and the password and push follow. A
 * road sets up the server and machine, selects the tile, submits the name, waits for the tile to
 * change, then submits again. Each step acts on the tile the previous one left in session(), so
 * the order matters. Failed expectations in the submit steps are recorded without stopping the
 * road, so a later failure may only echo an earlier one.
 */
#include "tests/e2e/typed_user_roads.h"

#include "tests/support/steady_clock_driver.h"

namespace qve2e {

void TypedUserRoadTest::startTypedUsersServer(const std::vector<std::string>& approvalScript)
{
    startServer([&](qvtestidp::ServerConfig& config) {
        config.users.at("demo").approvalScript = approvalScript;
        config.users.at("jdoe").approvalScript = approvalScript;
        // Each session loads the module anew, with a request id of its own.
        config.sameRequestId = false;
    });
}

void TypedUserRoadTest::setUpTypedUsers(
    const std::vector<std::string>& approvalScript,
    const std::function<void(nlohmann::json&)>& configure, bool joinCorp,
    const std::function<void(qvlogonui::MachineProfile&)>& adjust)
{
    startTypedUsersServer(approvalScript);
    setUpMachine(
        [&](nlohmann::json& configuration) {
            configuration["store_seeds"] = false;
            // Runs after store_seeds is set, so a road can turn it back on. The test guards
            // against an empty function, whose call would throw.
            if (configure) configure(configuration);
        },
        [&](qvlogonui::MachineProfile& profile) {
            profile.clocks.monotonicRate = 20;
            if (joinCorp) {
                // Only the domain and its accounts come from the sample; everything else stays as
                // the default profile has it.
                const auto sample =
                    qvlogonui::parseProfile(qvtest::readFile(QV_SMART_CARD_PROFILE));
                profile.domain = sample.domain;
                profile.domainAccounts = sample.domainAccounts;
            }
            // Runs last, so a road can override the clock rate and the domain set above.
            if (adjust) adjust(profile);
        });
}

bool TypedUserRoadTest::selectOtherUserTile()
{
    const auto tiles = tilesTitled(kOtherUserTitle);
    // Two tiles with this title fail just as none does, since the choice would be ambiguous.
    if (tiles.size() != 1 || !session().select(tiles.front())) return false;
    return qvtest::eventually([&] { return field(kUserNameField).state != CPFS_HIDDEN; });
}

qvlogonui::SubmitOutcome TypedUserRoadTest::submitName(const std::string& name)
{
    EXPECT_TRUE(session().type(kUserNameField, wideText(name)));
    const auto outcome = session().submit();
    EXPECT_TRUE(outcome.has_value());
    // Without an outcome the failure is already recorded, and a default one lets the caller go on.
    return outcome.value_or(qvlogonui::SubmitOutcome{});
}

bool TypedUserRoadTest::laidOutForTheUser()
{
    return qvtest::eventually([&] {
        return field(kSubmitField).state != CPFS_HIDDEN && listItem(kMethodsField, kPushMethod);
    });
}

qvlogonui::SubmitOutcome TypedUserRoadTest::submitPasswordAndPush(const std::string& password)
{
    return submitPushWith(password);
}

qvlogonui::SubmitOutcome TypedUserRoadTest::submitPushWith(
    const std::optional<std::string>& password)
{
    const auto push = listItem(kMethodsField, kPushMethod);
    EXPECT_TRUE(push.has_value()) << screen();
    // If push is not listed, index 0 stands in so the road can continue after the recorded
    // failure.
    EXPECT_TRUE(session().choose(kMethodsField, push.value_or(0)));
    // No password leaves the field untouched, which differs from typing an empty one.
    if (password) {
        EXPECT_TRUE(session().type(kPasswordField, wideText(*password)));
    }
    const auto outcome = session().submit();
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(qvlogonui::SubmitOutcome{});
}

qvlogonui::SubmitOutcome TypedUserRoadTest::signInAs(const std::string& name,
                                                     const std::string& password)
{
    const auto first = submitName(name);
    // The name alone must yield no credential and leave the logon unfinished; otherwise there is
    // no second step to submit.
    EXPECT_EQ(first.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
    EXPECT_TRUE(laidOutForTheUser()) << screen();
    return submitPasswordAndPush(password);
}

bool TypedUserRoadTest::loggedStarting(const std::string& level, const std::string& prefix) const
{
    for (const auto& line : moduleLog())
        if (line.level == level && line.text.starts_with(prefix)) return true;
    return false;
}

std::vector<std::string> TypedUserRoadTest::roadSecrets(const std::vector<std::string>& more) const
{
    std::vector<std::string> all = {kDemoPassword, kJdoePassword, kApiSecret, kDemoSeed,
                                    kJdoeSeed};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

}  // namespace qve2e
