// The network-logon password check against the simulated machine's local accounts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine/windows/check_credentials.h"
#include "platform/advapi32.h"
#include "platform/sim/accounts.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "runtime/text_conversion.h"
#include "tests/support/simulated_machine.h"

namespace {

class CheckCredentials : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::setComputerName("WS01");
        qvsim::addLocalAccount({"alice", "S3cret!", 0, true});
        // The name and the password contain characters outside ASCII, written as escapes so they
        // do not depend on how the source file is saved.
        qvsim::addLocalAccount({"j\u00fcrgen", "Gr\u00fc\u00dfe-\u20ac", 0, true});
        qvsim::addLocalAccount({"nopass", "", 0, true});
    }
    void TearDown() override
    {
        // Counted before the base class tears the machine down, so a logon token left open by a
        // check shows up here.
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);  // every token closed
        SimulatedMachineTest::TearDown();
    }

    // The length comes from strlen, so the buffer holds the password's bytes without the
    // terminating null.
    static nc::SecureBuffer narrow(const char* text) { return {text, std::strlen(text)}; }
    static nc::SecureWString wide(const char* text)
    {
        // Decodes the same UTF-8 text that narrow() passes on as bytes, so both forms carry the
        // same password.
        return nc::utf8ToWideSecure(text, std::strlen(text));
    }
};

TEST_F(CheckCredentials, BothFormsCheckThePasswordByANetworkLogon)
{
    struct Case {
        const char* user;
        const char* domain;
        const char* password;
        bool accepted;
    };
    // The account name is compared without regard to case and the password with it. "." stands for
    // the local computer just as WS01 does, while CORP is refused although the name and password
    // are right.
    const Case cases[] = {
        {"alice", "WS01", "S3cret!", true},
        {"ALICE", ".", "S3cret!", true},
        {"alice", "WS01", "s3cret!", false},
        {"alice", "CORP", "S3cret!", false},
        {"bob", "WS01", "S3cret!", false},
        {"j\u00fcrgen", "WS01", "Gr\u00fc\u00dfe-\u20ac", true},  // outside ASCII
        {"j\u00fcrgen", "WS01", "Grusse-EUR", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        EXPECT_EQ(nc::win::CheckCredentials(c.user, c.domain, wide(c.password)), c.accepted);
        EXPECT_EQ(nc::win::CheckCredentials(c.user, c.domain, narrow(c.password)), c.accepted);
    }
    for (const qvsim::LogonAttempt& attempt : qvsim::logonAttempts()) {
        // The narrow form goes through the wide logon, whose texts are not read in a code page.
        EXPECT_EQ(attempt.function, "LogonUserW");
        EXPECT_EQ(attempt.logonType, LOGON32_LOGON_NETWORK);
        EXPECT_EQ(attempt.logonProvider, LOGON32_PROVIDER_DEFAULT);
    }
    // Each of the seven cases runs once per form, so 14 attempts are expected: refusals also went
    // through a real logon, and none was tried twice.
    EXPECT_EQ(qvsim::logonAttempts().size(), 2 * std::size(cases));
}

// An empty buffer is neither an error nor a shortcut. It is accepted for the account whose
// password is empty and refused for alice, who has one.
TEST_F(CheckCredentials, AnEmptyBufferIsTheEmptyPassword)
{
    EXPECT_TRUE(nc::win::CheckCredentials("nopass", "WS01", nc::SecureBuffer()));
    EXPECT_TRUE(nc::win::CheckCredentials("nopass", "WS01", nc::SecureWString()));
    EXPECT_FALSE(nc::win::CheckCredentials("alice", "WS01", nc::SecureBuffer()));
    EXPECT_FALSE(nc::win::CheckCredentials("alice", "WS01", nc::SecureWString()));
}

TEST_F(CheckCredentials, AFailingLogonIsARefusal)
{
    // The password below is correct, so the refusals can only come from the failing logon. The
    // failure has to hold for both calls.
    qvsim::injectFailure("LogonUserW", ERROR_ACCESS_DENIED, -1);
    EXPECT_FALSE(nc::win::CheckCredentials("alice", "WS01", wide("S3cret!")));
    EXPECT_FALSE(nc::win::CheckCredentials("alice", "WS01", narrow("S3cret!")));
}

}  // namespace
