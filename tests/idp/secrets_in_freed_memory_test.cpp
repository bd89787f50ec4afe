// A seed download over HTTPS on loopback, against the test identity server: no block that the
// client frees on the calling thread while RetrieveOATH runs still holds the Windows password or
// the seed. This program replaces the global allocation functions (freed_block_scan.h) to look
// into those blocks; the server's own copies are freed on its thread and are not looked at.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "idp/authenticator.h"
#include "oath/oath.h"
#include "oath/oath_settings.h"
#include "platform/sim/machine.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"
#include "tests/idp/freed_block_scan.h"
#include "tests/idp/idp_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testidp/test_identity_server.h"

namespace {

using qvtest::FreedBlockScan;

constexpr const char* kSeed = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";
// 2009-02-13 23:31:30 UTC in 100-nanosecond units since 1970.
constexpr std::int64_t kNow = 1234567890LL * 10000000LL;
// One password that fits a string's inline buffer and one that never does.
constexpr const char* kShortPassword = "correct horse";
constexpr const char* kLongPassword = "correct horse battery staple";

qvtestidp::UserConfig userWith(const std::string& password)
{
    qvtestidp::UserConfig user;
    user.factors = {R"({"id":"t1","value":"Authenticator app","type":"oath","tokentype":"totp"})"};
    user.password = password;
    qvtestidp::OathSeed seed;
    seed.key = kSeed;
    seed.length = 8;
    user.oath["t1"] = seed;
    // Each user exchanges the one code of the machine's time for the seed more than once.
    user.allowPasscodeReuse = true;
    return user;
}

qvtestidp::ServerConfig serverConfig()
{
    qvtestidp::ServerConfig config;
    config.apiSecrets = {{"id1", "0a1B"}};
    config.users["alice"] = userWith(kShortPassword);
    config.users["bob"] = userWith(kLongPassword);
    return config;
}

class SecretsInFreedMemoryTest : public qvtest::IdpTest {
protected:
    void SetUp() override
    {
        IdpTest::SetUp();
        qvsim::setSystemTime(kNow);
    }

    std::shared_ptr<nc::Authenticator> client()
    {
        nc::Configuration configuration =
            qvtest::configurationFor({{"id1", "0a1B", server_.baseUrl()}}, "v2");
        configuration.ssl_certificate_path = qvtest::TestPki::shared().ca().certPath;
        return nc::createAuthenticator(configuration);
    }

    qvtestidp::TestIdentityServer server_{serverConfig(), qvtest::tlsIdentityOf()};
};

TEST(FreedBlockScanTest, AnUnwipedCopyIsFoundAndAWipedOneIsNot)
{
    const std::string secret = "a secret longer than any inline buffer";
    const std::vector<std::string> watched = {secret, qvtest::utf16Bytes(secret)};
    FreedBlockScan scan(watched, /*printStacks=*/false);
    { const std::string copy = secret; }
    { const nc::SecureString wiped(secret.begin(), secret.end()); }
    { const std::u16string wide(secret.begin(), secret.end()); }
    scan.close();
    const auto findings = scan.findings();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].needle, 0u);
    EXPECT_EQ(findings[1].needle, 1u);
    EXPECT_GE(scan.blocksScanned(), 3u);
}

TEST_F(SecretsInFreedMemoryTest, ASeedDownloadLeavesNeitherPasswordNorSeedInFreedBlocks)
{
    nc::SecureBuffer code;
    ASSERT_EQ(nc::oath::GenerateOTP(kSeed, 8, 1234567890 / 30, &code), 0);

    const struct {
        const char* user;
        const char* password;
        int level;
    } cases[] = {
        {"alice", kShortPassword, nc::logging::OFF},
        {"alice", kShortPassword, nc::logging::DEBUG},
        {"bob", kLongPassword, nc::logging::OFF},
        {"bob", kLongPassword, nc::logging::DEBUG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " at level " + std::to_string(c.level));
        nc::logging::exchangeLevel(c.level);
        const auto authenticator = client();
        nc::User user;
        user.name = c.user;
        const std::string password = c.password;
        const nc::SecureBuffer passwordBuffer(password.data(), password.size());
        nc::OATHSettings settings;
        bool acceptedWithoutSeed = false;
        const std::vector<std::string> watched = {password, kSeed, qvtest::utf16Bytes(password),
                                                  qvtest::utf16Bytes(kSeed)};

        FreedBlockScan scan(watched);
        const std::int32_t result = authenticator->RetrieveOATH(user, passwordBuffer, code, "t1",
                                                                &settings, &acceptedWithoutSeed);
        scan.close();

        ASSERT_EQ(result, 0);
        EXPECT_EQ(settings.seed, kSeed);
        EXPECT_GT(scan.blocksScanned(), 100u);  // the whole exchange was looked at
        for (const FreedBlockScan::Finding& finding : scan.findings())
            ADD_FAILURE() << "a freed block of " << finding.blockSize << " bytes holds "
                          << (finding.needle % 2 == 0 ? "the password" : "the seed")
                          << (finding.needle >= 2 ? " in UTF-16" : "");
    }
}

}  // namespace
