// The private trust: the test CA is in the bundle this process and its children read, read-only,
// and a TLS client that trusts only that bundle accepts the test PKI's server; a certificate
// added later joins it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/private_trust.h"
#include "tests/support/program_run.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testserver/test_server.h"

namespace {

TEST(PrivateTrust, TheTestCaIsTrustedHereAndInChildrenOnly)
{
    const qvtest::TestCertificate& ca = qvtest::TestPki::shared().ca();
    const std::string caPem = qvtest::readFile(ca.certPath);
    ASSERT_EQ(qvtest::readFile(qvtest::kSystemCaBundle).find(caPem), std::string::npos);

    if (const auto refused = qvtest::enterPrivateTrust(ca.certPath)) GTEST_SKIP() << *refused;
    EXPECT_EQ(qvtest::enterPrivateTrust(ca.certPath), std::nullopt);  // once is enough

    EXPECT_NE(qvtest::readFile(qvtest::kSystemCaBundle).find(caPem), std::string::npos);
    EXPECT_LT(::open(qvtest::kSystemCaBundle, O_WRONLY | O_APPEND), 0);
    const qvtest::ProgramRun child = qvtest::runProgram("/bin/cat", {qvtest::kSystemCaBundle});
    EXPECT_NE(child.out.find(caPem), std::string::npos);

    qvtestserver::TestServer server(qvtest::tlsIdentityOf());
    server.setHandler([](const qvtestserver::RecordedRequest&) {
        qvtestserver::Answer answer;
        answer.body = "trusted";
        return answer;
    });
    qvtest::RawClient client(server.port());
    ASSERT_TRUE(client.startTls(qvtest::kSystemCaBundle));  // the bundle alone lets it through
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(client.receiveAll().find("trusted"), std::string::npos);

    // A certificate added once threads run joins the trust; the first one stays, read-only.
    const qvtest::TestCertificate& later = qvtest::TestPki::shared().server();
    const std::string laterPem = qvtest::readFile(later.certPath);
    ASSERT_EQ(qvtest::addToPrivateTrust(later.certPath), std::nullopt);
    const std::string bundle = qvtest::readFile(qvtest::kSystemCaBundle);
    EXPECT_NE(bundle.find(caPem), std::string::npos);
    EXPECT_NE(bundle.find(laterPem), std::string::npos);
    EXPECT_LT(::open(qvtest::kSystemCaBundle, O_WRONLY | O_APPEND), 0);
    EXPECT_NE(qvtest::runProgram("/bin/cat", {qvtest::kSystemCaBundle}).out.find(laterPem),
              std::string::npos);
}

}  // namespace
