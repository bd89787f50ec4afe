// The identity-server client against the test identity server: whole roads of a sign-in over
// HTTPS on loopback, every request signed and checked by the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idp/authenticator.h"
#include "oath/oath.h"
#include "oath/oath_settings.h"
#include "platform/sim/machine.h"
#include "runtime/secure_buffer.h"
#include "tests/idp/idp_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testidp/test_identity_server.h"

namespace {

using nc::Authenticator;
using qvtestidp::Endpoint;
using qvtestidp::TestIdentityServer;

// The RFC 6238 SHA-1 secret.
constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// 2009-02-13 23:31:30 UTC in 100-nanosecond units since 1970.
constexpr std::int64_t kNow = 1234567890LL * 10000000LL;

// The one user the server knows, with two factors: p1 for the push road and t1 for the passcodes.
// The key of the oath map has to equal the id in the factor's JSON.
qvtestidp::ServerConfig serverConfig()
{
    qvtestidp::ServerConfig config;
    config.apiSecrets = {{"id1", "0a1B"}};
    qvtestidp::UserConfig alice;
    alice.factors = {R"({"id":"p1","value":"Alice's phone","capabilities":["push","sms"]})",
                     R"({"id":"t1","value":"Authenticator app","type":"oath","tokentype":"totp"})"};
    alice.password = "correct horse";
    // The script covers the three polls of the push test in order, so the third is the one that is
    // accepted.
    alice.approvalScript = {"PENDING", "PENDING", "ACCEPTED"};
    qvtestidp::OathSeed seed;
    seed.key = kSeed;
    seed.length = 8;
    alice.oath["t1"] = seed;
    // The road checks one code of the machine's time at both OATH endpoints.
    alice.allowPasscodeReuse = true;
    config.users["alice"] = alice;
    return config;
}

nc::SecureBuffer secure(const std::string& text)
{
    return nc::SecureBuffer(text.data(), text.size());
}

// GoogleTest builds a new fixture for each test, so each test has its own server and the request,
// probe and throttle counts start at zero.
class IdentityServerRoadTest : public qvtest::IdpTest {
protected:
    void SetUp() override
    {
        IdpTest::SetUp();
        // Set after the base class has prepared the simulated machine. The passcode test relies on
        // this time: 1234567890 / 30 is time step 41152263, the counter it generates its code for.
        qvsim::setSystemTime(kNow);
    }

    // The default secret equals the one in serverConfig(), so requests verify; another secret
    // makes the signature wrong while the id stays known. The configuration names the test CA's
    // certificate because the server's own is issued for tests.
    std::shared_ptr<Authenticator> clientFor(const std::string& secret = "0a1B")
    {
        nc::Configuration configuration =
            qvtest::configurationFor({{"id1", secret, server_.baseUrl()}}, "v2");
        configuration.ssl_certificate_path = qvtest::TestPki::shared().ca().certPath;
        return nc::createAuthenticator(configuration);
    }

    // Every request the server took passed its signature and header checks.
    void expectAllVerified()
    {
        for (const auto& record : server_.requests()) {
            if (!record.checked) continue;  // the probe carries no signature
            EXPECT_TRUE(record.verified())
                << qvtestidp::endpointName(record.endpoint) << ": " << record.refusal;
        }
    }

    TestIdentityServer server_{serverConfig(), qvtest::tlsIdentityOf()};
};

TEST_F(IdentityServerRoadTest, APushIsListedRequestedPolledUntilAcceptedAndTheThrottleIsReset)
{
    const auto client = clientFor();
    std::vector<nc::Capability> capabilities;
    bool cloudError = true;
    ASSERT_EQ(client->RetrieveCapabilities(user_, &capabilities, &cloudError), 0);
    EXPECT_FALSE(cloudError);
    bool push = false;
    // One factor can offer several ways to sign in, here push and sms for p1, so an entry is
    // identified by its id and type together.
    for (const auto& capability : capabilities)
        push = push || (capability.id == "p1" && capability.type == "push");
    EXPECT_TRUE(push);

    std::string reference;
    std::string cookie;
    ASSERT_EQ(client->InvokePushAccept(user_, "p1", "198.51.100.4", &reference, &cookie), 0);
    EXPECT_FALSE(reference.empty());
    EXPECT_EQ(cookie, "node-1");

    std::vector<int> results;
    for (int poll = 0; poll < 3; ++poll) {
        // A value that is neither of the expected results, so a poll that returned 0 without
        // writing its result would show up in the comparison.
        int result = -2;
        ASSERT_EQ(client->CheckPushAccept(reference, user_, cookie, &result), 0);
        results.push_back(result);
    }
    EXPECT_EQ(results, (std::vector<int>{Authenticator::kAcceptPending,
                                         Authenticator::kAcceptPending,
                                         Authenticator::kAcceptAccepted}));
    // The test never asks for a reset: the client sends it by itself during the polling, and once
    // only.
    EXPECT_EQ(server_.throttleResets(), 1u);
    EXPECT_EQ(server_.headCount(), 1u);  // one probe; the answer stays cached
    EXPECT_EQ(client->NotifyAuthenticationStatus(user_, Authenticator::kAuthSuccess, "PUSHACCEPT"),
              0);
    expectAllVerified();
}

TEST_F(IdentityServerRoadTest, OathPasscodesAreCheckedAgainstTheSeedAtTheMachinesTime)
{
    const auto client = clientFor();
    nc::SecureBuffer code;
    ASSERT_EQ(nc::oath::GenerateOTP(kSeed, 8, 1234567890 / 30, &code), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(code.data()), code.size()), "89005924");

    bool valid = false;
    EXPECT_EQ(client->ValidateOATH(user_, "t1", code, &valid), 0);
    EXPECT_TRUE(valid);
    // A wrong passcode comes back as an error code of its own, not as 0 with valid set to false.
    EXPECT_EQ(client->ValidateOATH(user_, "t1", secure("12345678"), &valid), 1378);

    // The seed itself, against the password and a current passcode.
    nc::OATHSettings settings;
    bool acceptedWithoutSeed = false;  // a seed answer leaves it as the caller set it
    EXPECT_EQ(client->RetrieveOATH(user_, secure("correct horse"), code, "t1", &settings,
                                   &acceptedWithoutSeed),
              0);
    EXPECT_FALSE(acceptedWithoutSeed);
    EXPECT_EQ(settings.seed, kSeed);
    EXPECT_EQ(settings.token_type, "totp");
    EXPECT_EQ(settings.length, 8);
    // Only the password is wrong here; the passcode is the one accepted just before. The code 1381
    // therefore belongs to the password and differs from the 1378 of a wrong passcode.
    EXPECT_EQ(client->RetrieveOATH(user_, secure("wrong"), code, "t1", &settings,
                                   &acceptedWithoutSeed),
              1381);
    expectAllVerified();
}

TEST_F(IdentityServerRoadTest, ASecretTheServerDoesNotKnowIsRefused)
{
    // Differs from the server's secret in the last hex digit only. The probe is unsigned and still
    // succeeds, so the failure comes from the signed request.
    const auto client = clientFor("0a1C");
    std::vector<nc::Capability> capabilities;
    bool cloudError = false;
    EXPECT_EQ(client->RetrieveCapabilities(user_, &capabilities, &cloudError), 1338);
    const auto records = server_.requests();
    ASSERT_FALSE(records.empty());
    // The last record is the signed request, after the probe. The server's 401 is what the caller
    // sees as 1338, and the recorded refusal shows that the server gave a reason.
    EXPECT_EQ(records.back().status, 401);
    EXPECT_FALSE(records.back().refusal.empty());
}

}  // namespace
