// The WinINet client against the test identity server: the path of a signed request goes out
// byte for byte as the asynchronous client sends it, so the server accepts its signature.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "idp/authenticator.h"
#include "platform/sim/wininet.h"
#include "tests/idp/idp_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testidp/test_identity_server.h"

namespace {

using qvtestidp::Endpoint;

struct UserCase {
    std::string id;
    std::string encoded;  // as the client writes it into the path
};

const std::vector<UserCase>& userCases()
{
    static const std::vector<UserCase> cases = {
        {"a/../../x", "a%2F..%2F..%2Fx"},
        {"ab#cd", "ab%23cd"},
        {"a?b=c", "a%3Fb=c"},
    };
    return cases;
}

qvtestidp::ServerConfig serverConfig()
{
    qvtestidp::ServerConfig config;
    config.apiSecrets = {{"id1", "0a1B"}};
    for (const UserCase& user : userCases()) {
        qvtestidp::UserConfig known;
        known.factors = {R"({"id":"p1","value":"Phone","capabilities":["push"]})"};
        config.users[user.id] = known;
    }
    return config;
}

class LegacyClientIdentityServerTest : public qvtest::IdpTest {
protected:
    void SetUp() override
    {
        IdpTest::SetUp();
        // The WinINet client trusts what the stand-in's trust anchors hold, not the configured
        // CA path.
        qvsim::setWinInetCaFile(qvtest::TestPki::shared().ca().certPath);
    }

    std::shared_ptr<nc::Authenticator> clientFor(bool legacy)
    {
        nc::Configuration configuration =
            qvtest::configurationFor({{"id1", "0a1B", server_.baseUrl()}}, "v2");
        configuration.ssl_certificate_path = qvtest::TestPki::shared().ca().certPath;
        configuration.legacy_http_communication = legacy;
        return nc::createAuthenticator(configuration);
    }

    qvtestidp::TestIdentityServer server_{serverConfig(), qvtest::tlsIdentityOf()};
};

TEST_F(LegacyClientIdentityServerTest, AnEncodedUserIdGoesOutAsSignedThroughEitherClient)
{
    for (const UserCase& user : userCases()) {
        SCOPED_TRACE(user.id);
        user_.name = user.id;
        std::vector<std::string> requestLines;
        for (const bool legacy : {false, true}) {
            SCOPED_TRACE(legacy ? "legacy client" : "asynchronous client");
            server_.clearRequests();
            std::vector<nc::Capability> capabilities;
            bool cloudError = true;
            EXPECT_EQ(clientFor(legacy)->RetrieveCapabilities(user_, &capabilities, &cloudError),
                      0);
            EXPECT_EQ(capabilities.size(), 1u);

            std::vector<qvtestidp::RequestRecord> signedRequests;
            for (const auto& record : server_.requests())
                if (record.endpoint != Endpoint::Probe) signedRequests.push_back(record);
            ASSERT_EQ(signedRequests.size(), 1u);
            const qvtestidp::RequestRecord& record = signedRequests[0];
            EXPECT_STREQ(qvtestidp::endpointName(record.endpoint),
                         qvtestidp::endpointName(Endpoint::Factors));
            EXPECT_TRUE(record.verified()) << record.refusal;
            requestLines.push_back(record.request.method + " " + record.request.target);
        }
        EXPECT_EQ(requestLines[0], "GET /qvrealm/api/v2/users/" + user.encoded + "/factors");
        EXPECT_EQ(requestLines[1], requestLines[0]);
    }
}

}  // namespace
