// Whether the tile may suggest a first login with a second factor, and the user's staged
// don't-ask-again choice, against the real preferences file and the test identity server.
#include <gtest/gtest.h>

#include <string>

#include "idp/authenticator.h"
#include "loginflow/suggest_first_login/suggest_first_login.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/memory_prefs.h"
#include "storage/preferences.h"
#include "tests/loginflow/login_flow_machine.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testidp/test_identity_server.h"

namespace {

namespace sfl = nc::suggest_first_login;
using qvtest::LogLine;
using qvtest::loginflow::hasLine;

// The preference key under which each owner's choice is stored as an integer: 0 still allows the
// suggestion, and the non-zero values tested here refuse it.
constexpr const char* kChoice = "dont_ask_again_suggest_first_login";

qvtestidp::ServerConfig serverConfig()
{
    qvtestidp::ServerConfig config;
    config.urlPath = "/R";
    // The same id and secret stand in the apis entry that installSuggestion writes; the two have
    // to be changed together.
    config.apiSecrets = {{"id1", "0a1B"}};
    return config;
}

class SuggestFirstLoginTest : public qvtest::loginflow::LoginFlowMachineTest {
protected:
    // Points the configuration at the running test server and names the test CA as the certificate
    // to trust, so the online check can complete its TLS handshake.
    nc::Environment& installSuggestion(bool enabled)
    {
        nlohmann::json document = qvtest::loginflow::baseDocument();
        document["apis"] = nlohmann::json::array(
            {{{"id", "id1"}, {"secret", "0a1B"}, {"host", server_.baseUrl()}}});
        document["ssl_certificate_path"] = qvtest::TestPki::shared().ca().certPath;
        document["suggest_first_login"] = enabled;
        return install(document);
    }
    static void choose(const std::string& owner, int value)
    {
        // Writes straight to the owner's stored preferences and skips the staging in memory that
        // the last test covers.
        nc::Preferences(owner).set<int>(kChoice, value);
    }

    // Being a member, the server is built with the fixture, before SetUp and the test body, so its
    // base URL is known when a configuration is installed.
    qvtestidp::TestIdentityServer server_{serverConfig(), qvtest::tlsIdentityOf()};
};

TEST_F(SuggestFirstLoginTest, OffByConfigurationWhateverIsStored)
{
    installSuggestion(false);
    EXPECT_FALSE(sfl::is_feature_enabled("alice", false));
    // A stored 0 would allow the suggestion if the feature were on, so the refusals that follow
    // come from the configuration alone.
    choose("alice", 0);
    EXPECT_FALSE(sfl::is_feature_enabled("alice", false));
    EXPECT_FALSE(sfl::is_feature_enabled("alice", true));
    EXPECT_EQ(server_.headCount(), 0u) << "nothing to ask the server";
}

TEST_F(SuggestFirstLoginTest, OnItFollowsTheOwnersChoice)
{
    installSuggestion(true);
    const auto none = qvtest::logged([] { EXPECT_TRUE(sfl::is_feature_enabled("alice", false)); });
    EXPECT_TRUE(hasLine(none, LogLine{"TRACE", "> nc::suggest_first_login::is_feature_enabled()"}));
    EXPECT_TRUE(hasLine(none, LogLine{"DEBUG", "No preference key found, asusming user didn't set it"}));

    // 7 is included to show that refusing is not tied to the value 1. The DEBUG line must be
    // absent in all three rows, because it belongs to a missing key and not to a stored 0.
    const struct {
        int stored;
        bool enabled;
    } cases[] = {{0, true}, {1, false}, {7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        choose("alice", c.stored);
        const auto lines =
            qvtest::logged([&] { EXPECT_EQ(sfl::is_feature_enabled("alice", false), c.enabled); });
        EXPECT_FALSE(hasLine(lines, LogLine{"DEBUG", "No preference key found, asusming user didn't set it"}));
    }
    EXPECT_TRUE(sfl::is_feature_enabled("bob", false)) << "one owner's choice is not another's";
}

TEST_F(SuggestFirstLoginTest, OffWhileTheGracePeriodLetsThePasswordIn)
{
    nc::Environment& environment = installSuggestion(true);
    // The flag is switched on the live environment without installing the configuration again.
    // Both calls refuse while it is set and the suggestion returns once it is cleared, so it is
    // read on each call.
    environment.gracePeriodPasswordOnly.store(true);
    EXPECT_FALSE(sfl::is_feature_enabled("alice", false));
    EXPECT_FALSE(sfl::is_feature_enabled("alice", true));
    environment.gracePeriodPasswordOnly.store(false);
    EXPECT_TRUE(sfl::is_feature_enabled("alice", false));
}

TEST_F(SuggestFirstLoginTest, NeedingTheServerAsksTheOnlineCheck)
{
    nc::Environment& environment = installSuggestion(true);
    EXPECT_TRUE(sfl::is_feature_enabled("alice", true));
    EXPECT_EQ(server_.headCount(), 1u);

    qvtestserver::Answer failing;
    failing.status = 500;
    server_.setEndpointAnswer(qvtestidp::Endpoint::Probe, failing);
    // Without this the earlier successful probe could still answer from the cache and the 500
    // would go unseen.
    environment.authenticator->InvalidateIsOnlineCache();
    EXPECT_FALSE(sfl::is_feature_enabled("alice", true));
    EXPECT_TRUE(sfl::is_feature_enabled("alice", false)) << "without the need, offline is no matter";
    choose("alice", 1);
    // The count is taken before the cache is dropped. A check that did ask the server would now
    // have to probe and raise it, so an equal count proves that the stored refusal is decided
    // first.
    const std::size_t probes = server_.headCount();
    environment.authenticator->InvalidateIsOnlineCache();
    EXPECT_FALSE(sfl::is_feature_enabled("alice", true));
    EXPECT_EQ(server_.headCount(), probes) << "a refused suggestion needs no server";
}

TEST_F(SuggestFirstLoginTest, PreferencesThatCannotBeOpenedAreRaised)
{
    installSuggestion(true);
    // The master key for the preferences cannot be obtained without this value. The error has to
    // reach the caller and not be turned into a plain "no suggestion".
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    EXPECT_EQ(qvtest::caught<nc::Exception>([] { sfl::is_feature_enabled("alice", false); }).message,
              "Original error code: 4098: Unable to calculate or get the master key");
}

TEST_F(SuggestFirstLoginTest, AStagedChoiceCountsOnlyOnceALogonFlushedIt)
{
    nc::Environment& environment = installSuggestion(true);
    const auto lines = qvtest::logged([] {
        // Staging touches memory only: right afterwards alice is still offered the suggestion and
        // her key does not exist in the stored preferences.
        sfl::store_dont_ask_again_in_memory("alice", true);
        sfl::store_dont_ask_again_in_memory("bob", false);
    });
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG",
                                       "> nc::suggest_first_login::store_dont_ask_again_in_memory()"}));
    EXPECT_TRUE(sfl::is_feature_enabled("alice", false)) << "the same attempt still suggests it";
    EXPECT_FALSE(nc::Preferences("alice").exists(kChoice));

    // Each flush writes the choices of one owner, so both names have to be flushed.
    environment.memoryPrefs->flush("alice");
    environment.memoryPrefs->flush("bob");
    EXPECT_FALSE(sfl::is_feature_enabled("alice", false));
    EXPECT_TRUE(sfl::is_feature_enabled("bob", false)) << "a stored 0 is no refusal";
    EXPECT_TRUE(nc::Preferences("bob").exists(kChoice));

    // An attempt that ends without a logon drops its staged choice.
    sfl::store_dont_ask_again_in_memory("carol", true);
    // Once the user is removed, the flush that follows has nothing to write, and carol counts as
    // never having chosen.
    environment.memoryPrefs->removeUser("carol");
    environment.memoryPrefs->flush("carol");
    EXPECT_TRUE(sfl::is_feature_enabled("carol", false));
}

}  // namespace
