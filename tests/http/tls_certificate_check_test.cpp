// The Windows chain check of a server certificate and its 3-second budget on the machine's steady
// clock (held by the tests: no real waiting).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "http/tls_context.h"
#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/test_pki.h"

namespace {

using nc::http::impl::check_pem_certificate;
using nc::http::impl::check_pem_certificate_internal;
using qvtest::SECOND;
using qvtest::TestPki;

// Calls the certificate check directly and through its time-limited wrapper, and compares
// verdicts, lines on stderr and the count of live crypt objects. The fixture trusts just the
// shared test CA; a test then picks a certificate and host, injects a failure or delays the chain
// check. The timing tests make the call on another thread, wait until the check is waiting on the
// held clock, and only then advance it.
const TestPki& certs() { return TestPki::shared(); }

class CertificateCheckTest : public qvtest::HeldSteadyClockTest {
protected:
    void SetUp() override
    {
        // The base set-up starts the machine afresh, so the root certificate has to be installed
        // after it.
        HeldSteadyClockTest::SetUp();
        qvsim::setRootCertificates({certs().ca().pem});
    }
};

bool hasText(const std::string& log, const std::string& text)
{
    // Compares whole lines with their indentation removed: a longer line that merely contains the
    // text does not count.
    for (const auto& line : qvtest::unindented(qvtest::logLines(log)))
        if (line.text == text) return true;
    return false;
}

TEST_F(CertificateCheckTest, WindowsJudgesChainUsageDatesAndServerName)
{
    const struct {
        const qvtest::TestCertificate* certificate;
        std::string server;
        bool accepted;
    } cases[] = {
        {&certs().server(), "localhost", true},
        {&certs().server(), "127.0.0.1", true},
        {&certs().localhostOnly(), "127.0.0.1", false},
        {&certs().otherName(), "localhost", false},
        {&certs().expired(), "localhost", false},
        {&certs().clientOnly(), "localhost", false},
        {&certs().selfSigned(), "localhost", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_pem_certificate_internal(c.server, c.certificate->pem), c.accepted)
            << c.certificate->name << " for " << c.server;
        // The wrapper must agree with the direct check. No delay is set here, so it has to answer
        // although the clock stands still.
        EXPECT_EQ(check_pem_certificate(c.server, c.certificate->pem), c.accepted)
            << c.certificate->name << " for " << c.server;
    }
    EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
}

TEST_F(CertificateCheckTest, FailuresOfTheCryptoFunctionsRefuseWithTheirLine)
{
    // skip is the number of calls let through before the failure. CryptStringToBinaryA is called
    // for the size and then for the bytes, so skip 0 hits the (&size) call and skip 1 the (&cert)
    // call. The injected code 13 must come back in the line.
    const struct {
        const char* function;
        int skip;
        std::string line;
    } cases[] = {
        {"CryptStringToBinaryA", 0,
         "check_pem_certificate_internal - CryptStringToBinaryA(&size) failed, GetLastError(): 13"},
        {"CryptStringToBinaryA", 1,
         "check_pem_certificate_internal - CryptStringToBinaryA(&cert) failed, GetLastError(): 13"},
        {"CertCreateCertificateContext", 0,
         "check_pem_certificate_internal - CertCreateCertificateContext() failed, "
         "GetLastError(): 13"},
        {"CertGetCertificateChain", 0,
         "check_pem_certificate_internal - CertGetCertificateChain() failed, GetLastError(): 13"},
    };
    for (const auto& c : cases) {
        qvsim::injectFailure(c.function, 13, 1, c.skip);
        qvtest::StderrCapture capture;
        EXPECT_FALSE(check_pem_certificate_internal("localhost", certs().server().pem)) << c.line;
        EXPECT_TRUE(hasText(capture.text(), c.line)) << capture.text();
        qvsim::clearFailure(c.function);
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{}) << c.line;
    }
}

TEST_F(CertificateCheckTest, VerdictWithinTheBudgetCounts)
{
    qvsim::setChainCheckDelay(2 * SECOND);
    auto verdict = std::async(std::launch::async,
                              [] {
                                  return check_pem_certificate("localhost", certs().server().pem);
                              });
    // Advancing before the check waits could make it count its two seconds from the later time,
    // and get() would then hang on a clock nobody moves.
    ASSERT_TRUE(qvtest::eventually([] { return qvsim::chainChecksWaiting() == 1; }));
    qvsim::advanceSteadyClock(2 * SECOND);
    EXPECT_TRUE(verdict.get());
}

TEST_F(CertificateCheckTest, LateVerdictIsFalseAndTheCallWaitsForTheBackgroundCheck)
{
    qvsim::setChainCheckDelay(10 * SECOND);
    qvtest::StderrCapture capture;
    const std::string warning = "check_pem_certificate - not enough time to get certificate";
    auto verdict = std::async(std::launch::async,
                              [] {
                                  return check_pem_certificate("localhost", certs().server().pem);
                              });
    ASSERT_TRUE(qvtest::eventually([] { return qvsim::chainChecksWaiting() == 1; }));

    // One tick short of the three seconds: the warning must stay away for the whole reaction time.
    // The single tick added next reaches the limit.
    qvsim::advanceSteadyClock(3 * SECOND - 1);
    EXPECT_FALSE(qvtest::eventually([&] { return hasText(capture.text(), warning); },
                                    qvtest::REACTION_TIME));
    qvsim::advanceSteadyClock(1);
    ASSERT_TRUE(qvtest::eventually([&] { return hasText(capture.text(), warning); }));
    // Out of time, but still waiting for the check to end.
    EXPECT_FALSE(qvtest::eventually([&] { return qvtest::isReady(verdict); }, qvtest::REACTION_TIME));
    EXPECT_EQ(qvsim::chainChecksWaiting(), 1u);

    // 3 + 7 seconds complete the ten-second delay, which lets the background check end and the
    // call return.
    qvsim::advanceSteadyClock(7 * SECOND);
    // The same certificate and host are accepted within the budget, so this false comes from the
    // lateness alone.
    EXPECT_FALSE(verdict.get());
    EXPECT_EQ(qvsim::chainChecksWaiting(), 0u);
    EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
}

}  // namespace
