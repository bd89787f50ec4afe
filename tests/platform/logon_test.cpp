// Local accounts of the simulated machine and the LogonUser password checks against them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "tests/support/sid_text.h"

namespace {

class LocalLogon : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setComputerName("WS01");
        aliceSid_ = qvsim::addLocalAccount({"alice", "S3cret!", 0, true});
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
        qvsim::reset();
    }

    // The SID of the token's user.
    static std::string tokenUser(HANDLE token)
    {
        alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD length = 0;
        if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) return {};
        return qvtest::sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    }

    std::string aliceSid_;
};

TEST_F(LocalLogon, AccountsGetSidsBelowTheComputerSid)
{
    EXPECT_EQ(aliceSid_, std::string(qvsim::DEFAULT_COMPUTER_SID) + "-1001");
    EXPECT_EQ(qvsim::addLocalAccount({"bob", "pw", 0, true}),
              std::string(qvsim::DEFAULT_COMPUTER_SID) + "-1002");
    EXPECT_EQ(qvsim::addLocalAccount({"Administrator", "pw", 500, true}),
              std::string(qvsim::DEFAULT_COMPUTER_SID) + "-500");
    // Replacing an account keeps its id; names compare without regard to letter case.
    EXPECT_EQ(qvsim::addLocalAccount({"ALICE", "new", 0, true}), aliceSid_);
    EXPECT_EQ(qvsim::addLocalAccount({"carol", "pw", 0, true}),
              std::string(qvsim::DEFAULT_COMPUTER_SID) + "-1003");
    EXPECT_EQ(qvsim::localAccountSid("Alice"), aliceSid_);
    EXPECT_TRUE(qvsim::removeLocalAccount("bob"));
    EXPECT_FALSE(qvsim::removeLocalAccount("bob"));
    EXPECT_EQ(qvsim::localAccountSid("bob"), "");
    EXPECT_THROW(qvsim::addLocalAccount({"", "pw", 0, true}), std::invalid_argument);
}

TEST_F(LocalLogon, TheRightPasswordGivesATokenOfTheAccount)
{
    for (const char16_t* domain : {static_cast<const char16_t*>(nullptr), u"", u".", u"WS01", u"ws01"}) {
        SCOPED_TRACE(domain == nullptr ? "null domain" : "a local domain");
        HANDLE token = nullptr;
        ASSERT_TRUE(LogonUserW(u"Alice", domain, u"S3cret!", LOGON32_LOGON_NETWORK,
                               LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_EQ(tokenUser(token), aliceSid_);
        EXPECT_TRUE(CloseHandle(token));
    }
}

TEST_F(LocalLogon, RefusedLogons)
{
    qvsim::addLocalAccount({"carol", "pw", 0, false});
    qvsim::addLocalAccount({"dave", "", 0, true});
    struct Case {
        const char* name;
        const char16_t* user;
        const char16_t* domain;
        const char16_t* password;
        DWORD type;
        DWORD provider;
        DWORD error;
    };
    const Case cases[] = {
        {"wrong password", u"alice", nullptr, u"s3cret!", 3, 0, ERROR_LOGON_FAILURE},
        {"password prefix", u"alice", nullptr, u"S3cret", 3, 0, ERROR_LOGON_FAILURE},
        {"unknown user", u"mallory", nullptr, u"S3cret!", 3, 0, ERROR_LOGON_FAILURE},
        {"other domain", u"alice", u"CORP", u"S3cret!", 3, 0, ERROR_LOGON_FAILURE},
        {"disabled", u"carol", nullptr, u"pw", 3, 0, ERROR_ACCOUNT_DISABLED},
        {"disabled, wrong password", u"carol", nullptr, u"x", 3, 0, ERROR_LOGON_FAILURE},
        {"unknown logon type", u"alice", nullptr, u"S3cret!", 6, 0, ERROR_INVALID_PARAMETER},
        {"unknown provider", u"alice", nullptr, u"S3cret!", 3, 1, ERROR_INVALID_PARAMETER},
        {"missing password is empty", u"alice", nullptr, nullptr, 3, 0, ERROR_LOGON_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE token = nullptr;
        SetLastError(0);
        EXPECT_FALSE(LogonUserW(c.user, c.domain, c.password, c.type, c.provider, &token));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(token, nullptr);
    }
    HANDLE token = nullptr;
    EXPECT_TRUE(LogonUserW(u"dave", nullptr, nullptr, 3, 0, &token));  // an empty password
    CloseHandle(token);
    EXPECT_FALSE(LogonUserW(u"alice", nullptr, u"S3cret!", 3, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(LocalLogon, APasswordThatMustChangeOrHasExpiredIsRefusedWithItsState)
{
    struct Case {
        qvsim::PasswordState state;
        DWORD error;
    };
    const Case cases[] = {
        {qvsim::PasswordState::MustChange, ERROR_PASSWORD_MUST_CHANGE},
        {qvsim::PasswordState::ChangeRequired, ERROR_PASSWORD_CHANGE_REQUIRED},
        {qvsim::PasswordState::Expired, ERROR_PASSWORD_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        qvsim::addLocalAccount({"alice", "S3cret!", 0, true, c.state});
        HANDLE token = nullptr;
        SetLastError(0);
        EXPECT_FALSE(LogonUserW(u"alice", u".", u"S3cret!", LOGON32_LOGON_NETWORK,
                                LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(token, nullptr);
        EXPECT_FALSE(LogonUserA("alice", nullptr, "S3cret!", LOGON32_LOGON_NETWORK,
                                LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_EQ(GetLastError(), c.error);
        // The state is told only to the one who knows the password.
        EXPECT_FALSE(LogonUserW(u"alice", u".", u"wrong", LOGON32_LOGON_NETWORK,
                                LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
        // A disabled account says so before its password's state.
        qvsim::addLocalAccount({"alice", "S3cret!", 0, false, c.state});
        EXPECT_FALSE(LogonUserW(u"alice", u".", u"S3cret!", LOGON32_LOGON_NETWORK,
                                LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_EQ(GetLastError(), ERROR_ACCOUNT_DISABLED);
    }
}

TEST_F(LocalLogon, NarrowTextsAreUtf8AndEveryCallIsRecordedWithoutItsPassword)
{
    qvsim::addLocalAccount({"j\u00fcrgen", "P\u00e4ss\u20ac", 0, true});
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserA("J\u00fcrgen", ".", "P\u00e4ss\u20ac", LOGON32_LOGON_NETWORK,
                           LOGON32_PROVIDER_DEFAULT, &token));
    CloseHandle(token);
    EXPECT_FALSE(LogonUserW(u"alice", nullptr, u"wrong", LOGON32_LOGON_INTERACTIVE, 0, &token));
    qvsim::injectFailure("LogonUserW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(LogonUserW(u"alice", nullptr, u"S3cret!", LOGON32_LOGON_NETWORK, 0, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    const auto attempts = qvsim::logonAttempts();
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].function, "LogonUserA");
    EXPECT_EQ(attempts[0].userName, "J\u00fcrgen");
    EXPECT_EQ(attempts[0].domain, ".");
    EXPECT_EQ(attempts[0].logonType, LOGON32_LOGON_NETWORK);
    EXPECT_TRUE(attempts[0].succeeded);
    EXPECT_EQ(attempts[1].function, "LogonUserW");
    EXPECT_EQ(attempts[1].domain, "");
    EXPECT_EQ(attempts[1].logonType, LOGON32_LOGON_INTERACTIVE);
    EXPECT_FALSE(attempts[1].succeeded);
    EXPECT_EQ(attempts[1].error, ERROR_LOGON_FAILURE);
    EXPECT_EQ(attempts[2].error, ERROR_ACCESS_DENIED);

    qvsim::clearLogonAttempts();
    EXPECT_TRUE(qvsim::logonAttempts().empty());
}

TEST_F(LocalLogon, ResetRemovesTheAccounts)
{
    qvsim::reset();
    HANDLE token = nullptr;
    EXPECT_FALSE(LogonUserW(u"alice", nullptr, u"S3cret!", LOGON32_LOGON_NETWORK, 0, &token));
    EXPECT_EQ(qvsim::localAccountSid("alice"), "");
}

}  // namespace
