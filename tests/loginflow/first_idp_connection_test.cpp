// The end of an installation made without a first server connection: the machine's flag in the
// real preferences file, the online check against the test identity server. The flag's answer is
// kept for the life of the process, so every test runs in a process of its own.
#include <gtest/gtest.h>

#include <string>

#include "idp/authenticator.h"
#include "loginflow/installation_without_idp/first_idp_connection.h"
#include "loginflow/installation_without_idp/installation_without_idp.h"
#include "platform/sim/registry.h"
#include "storage/preferences.h"
#include "tests/loginflow/login_flow_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testidp/test_identity_server.h"

namespace {

using nc::installation_without_idp::checkFirstIDPConnection;
using nc::installation_without_idp::cleanInstalationWithoutIDP;
using nc::installation_without_idp::isWorkingWithoutFirstIDPConnection;
using qvtest::LogLine;
using qvtest::loginflow::hasLine;
using qvtest::loginflow::linesAt;

// The key of the machine's flag, stored in preferences opened without an owner.
constexpr const char* kFlag = "installed_without_idp";
constexpr const char* kEstablished = "First idp connection established.";
// The text is compared with the logged line, so its spelling has to stay the same as in the code
// that logs it.
constexpr const char* kNotCleaned = "Failed to clean on db the instalation_without_idp flag.";

// The API id and secret are the same pair that SetUp writes into the installed configuration; a
// change to one needs the same change in the other.
qvtestidp::ServerConfig serverConfig()
{
    qvtestidp::ServerConfig config;
    config.urlPath = "/R";
    config.apiSecrets = {{"id1", "0a1B"}};
    return config;
}

// The server is a member, so it exists before SetUp asks it for its base URL. The tests then
// switch its probe answer to play a machine that is offline or back online.
class FirstIdpConnectionTest : public qvtest::loginflow::LoginFlowMachineTest {
protected:
    void SetUp() override
    {
        LoginFlowMachineTest::SetUp();
        nlohmann::json document = qvtest::loginflow::baseDocument();
        document["apis"] = nlohmann::json::array(
            {{{"id", "id1"}, {"secret", "0a1B"}, {"host", server_.baseUrl()}}});
        // The server presents a certificate from the test PKI, so the client is given that PKI's
        // CA to verify it with.
        document["ssl_certificate_path"] = qvtest::TestPki::shared().ca().certPath;
        environment_ = &install(document);
    }

    // Opens the preferences anew and looks for the row itself, so it shows what is stored even
    // when the answer kept by the process differs.
    static bool flagStored() { return nc::Preferences().exists(kFlag); }
    // The server keeps running and counting requests; only its probe fails, with status 500, which
    // the online check takes as offline.
    void serverOffline()
    {
        qvtestserver::Answer failing;
        failing.status = 500;
        server_.setEndpointAnswer(qvtestidp::Endpoint::Probe, failing);
    }
    void serverBackOnline()
    {
        server_.clearEndpointScripts();
        // Clearing the script alone is not enough: an offline result still in the authenticator's
        // cache could answer the next check.
        environment_->authenticator->InvalidateIsOnlineCache();
    }

    qvtestidp::TestIdentityServer server_{serverConfig(), qvtest::tlsIdentityOf()};
    nc::Environment* environment_ = nullptr;
};

TEST_F(FirstIdpConnectionTest, TheFlagStaysUntilTheServerIsFirstReached)
{
    // The flag is stored before the first check, since the process keeps the first answer it
    // reads.
    nc::Preferences().set<int>(kFlag, 1);
    serverOffline();
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        bool answer = false;
        const auto lines = qvtest::logged([&] { answer = checkFirstIDPConnection(); });
        EXPECT_TRUE(answer);
        EXPECT_FALSE(hasLine(lines, LogLine{"INFO", kEstablished}));
        EXPECT_TRUE(linesAt(lines, "ERROR").empty());
        EXPECT_TRUE(flagStored());
    }
    // Without this, the loop above would also pass if the check returned true without contacting
    // the server. The bound is one, not three, because a cached result may serve the later calls.
    EXPECT_GE(server_.headCount(), 1u) << "the online check was asked";

    serverBackOnline();
    // Starts as the opposite of the expected answer, so the test cannot pass on an unassigned
    // result.
    bool answer = true;
    const auto lines = qvtest::logged([&] { answer = checkFirstIDPConnection(); });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(hasLine(lines, LogLine{"INFO", kEstablished}));
    EXPECT_FALSE(flagStored());
    EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());

    // From now on the process's answer is enough: preferences that cannot even be opened are not
    // asked, and nothing more is logged.
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    const auto later = qvtest::logged([&] { answer = checkFirstIDPConnection(); });
    EXPECT_FALSE(answer);
    EXPECT_FALSE(hasLine(later, LogLine{"INFO", kEstablished}));
    EXPECT_TRUE(linesAt(later, "ERROR").empty());
}

TEST_F(FirstIdpConnectionTest, AFailedRemovalKeepsTheFlagAndTriesAgain)
{
    nc::Preferences().set<int>(kFlag, 1);
    auto writer = rawFile(".qvpref");
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the flag can still be read but its
    // removal is refused.
    ASSERT_EQ(writer->exec("BEGIN IMMEDIATE;"), 0);  // another connection holds the write lock
    bool answer = false;
    const auto refused = qvtest::logged([&] { answer = checkFirstIDPConnection(); });
    EXPECT_TRUE(answer);
    // The connection is logged before the removal is tried, so this line appears together with the
    // error, and the answer stays true.
    EXPECT_TRUE(hasLine(refused, LogLine{"INFO", kEstablished}));
    EXPECT_TRUE(hasLine(refused, LogLine{"ERROR", kNotCleaned}));
    // Ends the transaction and releases the lock, which lets the next call remove the flag.
    ASSERT_EQ(writer->exec("COMMIT;"), 0);
    EXPECT_TRUE(flagStored());
    EXPECT_TRUE(isWorkingWithoutFirstIDPConnection()) << "the process's answer is unchanged";

    // As the flag was still set, this call goes through the whole sequence again and logs the
    // established line a second time.
    const auto removed = qvtest::logged([&] { answer = checkFirstIDPConnection(); });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(hasLine(removed, LogLine{"INFO", kEstablished}));
    EXPECT_FALSE(hasLine(removed, LogLine{"ERROR", kNotCleaned}));
    EXPECT_FALSE(flagStored());
}

TEST_F(FirstIdpConnectionTest, ANormalInstallationAnswersFalseOnlineOrNot)
{
    EXPECT_FALSE(checkFirstIDPConnection());
    serverOffline();
    // Drops the result of any earlier online check, so a probe made now would meet the failing
    // server.
    environment_->authenticator->InvalidateIsOnlineCache();
    const auto lines = qvtest::logged([] { EXPECT_FALSE(checkFirstIDPConnection()); });
    EXPECT_FALSE(hasLine(lines, LogLine{"INFO", kEstablished}));
}

TEST_F(FirstIdpConnectionTest, TheCleanUpLeavesAnUnreadAnswerUnread)
{
    nc::Preferences().set<int>(kFlag, 1);
    // Removes the row without recording an answer for the process; the read further down is the
    // first one and decides it.
    EXPECT_TRUE(cleanInstalationWithoutIDP());
    EXPECT_FALSE(flagStored());
    EXPECT_TRUE(cleanInstalationWithoutIDP()) << "removing a missing row is no failure";
    // Not read before: the first read finds the row gone.
    EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());

    nc::Preferences().set<int>(kFlag, 1);  // a read answer is kept, as before
    // The row is back in the file, yet the answer stays false because the process already read it
    // as missing.
    EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    // The failure to open is reported as a false return, not as an exception.
    EXPECT_FALSE(cleanInstalationWithoutIDP()) << "preferences that cannot be opened";
}

}  // namespace
