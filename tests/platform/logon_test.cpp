// Local accounts of the simulated machine and the LogonUser password checks against them and
// against the accounts of its domains and of Azure AD.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/text.h"
#include "tests/support/sid_text.h"

namespace {

// The SID of the token's user.
std::string tokenUser(HANDLE token)
{
    // GetTokenInformation writes a TOKEN_USER followed by the SID its Sid pointer refers to, so
    // the buffer needs room for both. SECURITY_MAX_SID_SIZE covers the longest SID, which makes a
    // first call to ask for the size unnecessary. The alignas is needed because the bytes are read
    // back as a TOKEN_USER.
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    // A failed query gives an empty text, which matches none of the SIDs the tests expect, so the
    // caller's comparison fails.
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) return {};
    // The Sid pointer leads into the local buffer, so the SID is turned into text before the
    // function returns.
    return qvtest::sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// Gives each test a machine named WS01 with one enabled local account, alice, and checks
// afterwards that the test left no kernel handle open. The simulated machine is shared state of
// the process, so it is reset on both sides of a test.
class LocalLogon : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setComputerName("WS01");
        // The third value is the account's relative id: 0 lets the machine hand out the next one,
        // while another number, such as 500 below, is taken as given. The last value says whether
        // the account is enabled.
        aliceSid_ = qvsim::addLocalAccount({"alice", "S3cret!", 0, true});
    }
    void TearDown() override
    {
        // A token from a successful logon counts as an open handle, so a test that forgets
        // CloseHandle fails here. The count is taken before the reset so that it shows what the
        // test itself left behind.
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
        qvsim::reset();
    }

    // The text addLocalAccount returned for alice, against which tests compare a token's user and
    // later lookups.
    std::string aliceSid_;
};

// The steps depend on their order, because ids are handed out in sequence: alice took 1001 in
// SetUp, bob gets 1002 and carol 1003. Adding Administrator with a fixed id and replacing alice in
// between use up no number.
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
    // Removal reports whether there was an account to remove, so the second call for the same name
    // returns false, and the SID lookup then gives an empty text.
    EXPECT_TRUE(qvsim::removeLocalAccount("bob"));
    EXPECT_FALSE(qvsim::removeLocalAccount("bob"));
    EXPECT_EQ(qvsim::localAccountSid("bob"), "");
    EXPECT_THROW(qvsim::addLocalAccount({"", "pw", 0, true}), std::invalid_argument);
}

TEST_F(LocalLogon, TheRightPasswordGivesATokenOfTheAccount)
{
    // All five forms mean the machine itself: null, empty, a dot, and the computer name from SetUp
    // in either letter case. The cast on nullptr lets the braced list deduce one element type; a
    // bare nullptr would conflict with the string literals.
    for (const char16_t* domain : {static_cast<const char16_t*>(nullptr), u"", u".", u"WS01", u"ws01"}) {
        SCOPED_TRACE(domain == nullptr ? "null domain" : "a local domain");
        HANDLE token = nullptr;
        // The assertion ends the test on a refusal, so the null token is never queried or closed.
        // The user name differs from the account's in letter case only.
        ASSERT_TRUE(LogonUserW(u"Alice", domain, u"S3cret!", LOGON32_LOGON_NETWORK,
                               LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_EQ(tokenUser(token), aliceSid_);
        EXPECT_TRUE(CloseHandle(token));
    }
}

TEST_F(LocalLogon, RefusedLogons)
{
    // Two more accounts for the refusals: carol is disabled but has a password, and dave is
    // enabled with an empty one.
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
    // Type 3 is LOGON32_LOGON_NETWORK and provider 0 the default; the two invalid-parameter rows
    // change one of them and keep the right password. The two carol rows show the order of the
    // checks: the password comes first, so the disabled state is reported only when it is right.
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
        // Several rows expect the same error, so the last error is cleared first; otherwise a
        // value left by the previous row could satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(LogonUserW(c.user, c.domain, c.password, c.type, c.provider, &token));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(token, nullptr);
    }
    HANDLE token = nullptr;
    // A null password is read as an empty one. It therefore opens dave's account, while the same
    // null was refused for alice in the table as a wrong password.
    EXPECT_TRUE(LogonUserW(u"dave", nullptr, nullptr, 3, 0, &token));  // an empty password
    CloseHandle(token);
    // Name and password are right here, so the missing place for the token is what makes the call
    // fail.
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
        // Adding alice again replaces the account from SetUp with one that has the same password
        // but the state of this row.
        qvsim::addLocalAccount({"alice", "S3cret!", 0, true, c.state});
        HANDLE token = nullptr;
        SetLastError(0);
        EXPECT_FALSE(LogonUserW(u"alice", u".", u"S3cret!", LOGON32_LOGON_NETWORK,
                                LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(token, nullptr);
        // The narrow function must report the same state as the wide one, here with a null domain
        // in place of the dot.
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
    // The name and password hold characters that take two or three bytes in UTF-8. The five
    // characters of the password are eight bytes, so a conversion byte by byte would not match the
    // account.
    qvsim::addLocalAccount({"j\u00fcrgen", "P\u00e4ss\u20ac", 0, true});
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserA("J\u00fcrgen", ".", "P\u00e4ss\u20ac", LOGON32_LOGON_NETWORK,
                           LOGON32_PROVIDER_DEFAULT, &token));
    CloseHandle(token);
    EXPECT_FALSE(LogonUserW(u"alice", nullptr, u"wrong", LOGON32_LOGON_INTERACTIVE, 0, &token));
    // The next logon uses alice's right password, so its refusal can come only from the injected
    // error.
    qvsim::injectFailure("LogonUserW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(LogonUserW(u"alice", nullptr, u"S3cret!", LOGON32_LOGON_NETWORK, 0, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    const auto attempts = qvsim::logonAttempts();
    // The indexing below needs three entries. They stand in the order of the calls, and the call
    // with the injected failure is among them.
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].function, "LogonUserA");
    // The record keeps the name as the caller wrote it, with its capital J, not the account's own
    // spelling.
    EXPECT_EQ(attempts[0].userName, "J\u00fcrgen");
    EXPECT_EQ(attempts[0].domain, ".");
    EXPECT_EQ(attempts[0].logonType, LOGON32_LOGON_NETWORK);
    EXPECT_TRUE(attempts[0].succeeded);
    EXPECT_EQ(attempts[1].function, "LogonUserW");
    // A null domain is recorded as an empty text.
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
    // This reset comes after SetUp has added alice, so the right password must now be refused and
    // her SID lookup must come back empty.
    qvsim::reset();
    HANDLE token = nullptr;
    EXPECT_FALSE(LogonUserW(u"alice", nullptr, u"S3cret!", LOGON32_LOGON_NETWORK, 0, &token));
    EXPECT_EQ(qvsim::localAccountSid("alice"), "");
}

// A workstation joined to CORP, which trusts EMEA, whose controllers cannot be reached; the
// machine is also joined to Azure AD. Logons name these accounts as the LSA reads a logon.
class DirectoryLogon : public ::testing::Test {
protected:
    // The accounts made by the corp helper in SetUp share this SID up to its last number, which
    // alone tells jdoe from them.
    static constexpr const char* kJdoeSid = "S-1-5-21-1004336348-1177238915-682003330-1105";
    static constexpr const char* kBobSid = "S-1-12-1-3539551186-1311893744-2396766096-1200";
    // SetUp gives this value to setDomainUnreachable, and the rows for EMEA expect it back from
    // GetLastError.
    static constexpr DWORD kEmeaUnreachable = 1311;  // ERROR_NO_LOGON_SERVERS

    void SetUp() override
    {
        qvsim::reset();
        qvsim::setComputerName("WS01");
        // The local jdoe shares its name with the CORP account but has another password and SID,
        // so a logon checked against the wrong one of the two shows up.
        qvsim::addLocalAccount({"jdoe", "Local-jdoe", 0, true});
        qvsim::joinDomain("CORP", "corp.example.com");
        qvsim::joinAzureAD();
        qvsim::addTrustedDomain({"EMEA", "emea.corp.example.com"});
        qvsim::setDomainUnreachable("EMEA", kEmeaUnreachable);
        // Adds a CORP account without a UPN. These accounts share one password, so the rows that
        // use them differ in the password's state and the enabled flag.
        const auto corp = [](const char* name, const char* sidEnd, qvsim::PasswordState state,
                             bool enabled) {
            qvsim::addDomainAccount({"CORP", name, "",
                                     std::string("S-1-5-21-1004336348-1177238915-682003330-") +
                                         sidEnd,
                                     "", "Dom-Passw0rd", state, enabled});
        };
        // The first part of this UPN differs from the account name, which lets the table tell the
        // account's UPN from one built of its name and the DNS domain.
        qvsim::addDomainAccount({"CORP", "jdoe", "john.doe@corp.example.com", kJdoeSid, "",
                                 "Jd0e-Passw0rd"});
        corp("gone", "1106", qvsim::PasswordState::Normal, false);
        corp("must", "1107", qvsim::PasswordState::MustChange, true);
        corp("required", "1108", qvsim::PasswordState::ChangeRequired, true);
        corp("expired", "1109", qvsim::PasswordState::Expired, true);
        // The account exists and its password is known, so a refusal for anna comes from the
        // unreachable domain and not from a missing account.
        qvsim::addDomainAccount({"EMEA", "anna", "", "S-1-5-21-2000000001-2000000002-2000000003-1201",
                                 "", "Anna-Passw0rd"});
        qvsim::addAzureAdAccount({"bob@contoso.com", "bob", kBobSid, "B0b-Passw0rd"});
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
        qvsim::reset();
    }
};

TEST_F(DirectoryLogon, DomainAndAzureAdAccountsAreCheckedAsTheLsaChecksThem)
{
    // One logon, made through both LogonUserW and LogonUserA, with the error and, on success, the
    // token's SID that both must give.
    struct Case {
        const char* name;
        const char* user;
        const char* domain;  // null: a null domain
        const char* password;
        DWORD error;
        const char* sid;  // of the token, on success
    };
    // The EMEA rows expect the unreachable error even for an unknown account with a wrong
    // password, since no controller can answer for either. The UPN row for anna works without a
    // registered UPN: the part after the at sign is enough to lead to EMEA. In CORP, by contrast,
    // a UPN built from the account name is refused although the password is right.
    const Case cases[] = {
        {"flat domain name", "jdoe", "CORP", "Jd0e-Passw0rd", ERROR_SUCCESS, kJdoeSid},
        {"DNS domain name, other letter case", "JDOE", "Corp.Example.Com", "Jd0e-Passw0rd",
         ERROR_SUCCESS, kJdoeSid},
        {"UPN, null domain", "john.doe@corp.example.com", nullptr, "Jd0e-Passw0rd", ERROR_SUCCESS,
         kJdoeSid},
        {"UPN, empty domain", "john.doe@corp.example.com", "", "Jd0e-Passw0rd", ERROR_SUCCESS,
         kJdoeSid},
        {"UPN with its domain", "john.doe@corp.example.com", "CORP", "Jd0e-Passw0rd",
         ERROR_SUCCESS, kJdoeSid},
        {"the implicit UPN is not the account's", "jdoe@corp.example.com", nullptr,
         "Jd0e-Passw0rd", ERROR_LOGON_FAILURE, nullptr},
        {"the local account of the same name", "jdoe", ".", "Jd0e-Passw0rd", ERROR_LOGON_FAILURE,
         nullptr},
        {"Azure AD by UPN", "bob@contoso.com", "AzureAD", "B0b-Passw0rd", ERROR_SUCCESS, kBobSid},
        {"Azure AD by UPN alone", "bob@contoso.com", nullptr, "B0b-Passw0rd", ERROR_SUCCESS,
         kBobSid},
        {"Azure AD, wrong password", "bob@contoso.com", "AzureAD", "b0b-Passw0rd",
         ERROR_LOGON_FAILURE, nullptr},
        {"wrong password", "jdoe", "CORP", "Jd0e-Passw0rd!", ERROR_LOGON_FAILURE, nullptr},
        {"empty password", "jdoe", "CORP", "", ERROR_LOGON_FAILURE, nullptr},
        {"unknown account", "mallory", "CORP", "Jd0e-Passw0rd", ERROR_LOGON_FAILURE, nullptr},
        {"unknown UPN", "mallory@corp.example.com", nullptr, "Jd0e-Passw0rd",
         ERROR_LOGON_FAILURE, nullptr},
        {"unknown domain", "jdoe", "NOWHERE", "Jd0e-Passw0rd", ERROR_LOGON_FAILURE, nullptr},
        {"disabled", "gone", "CORP", "Dom-Passw0rd", ERROR_ACCOUNT_DISABLED, nullptr},
        {"disabled, wrong password", "gone", "CORP", "x", ERROR_LOGON_FAILURE, nullptr},
        {"must change", "must", "CORP", "Dom-Passw0rd", ERROR_PASSWORD_MUST_CHANGE, nullptr},
        {"change required", "required", "CORP", "Dom-Passw0rd", ERROR_PASSWORD_CHANGE_REQUIRED,
         nullptr},
        {"expired", "expired", "corp.example.com", "Dom-Passw0rd", ERROR_PASSWORD_EXPIRED,
         nullptr},
        {"expired, wrong password", "expired", "CORP", "x", ERROR_LOGON_FAILURE, nullptr},
        {"unreachable domain", "anna", "EMEA", "Anna-Passw0rd", kEmeaUnreachable, nullptr},
        {"unreachable domain, unknown account", "nobody", "emea.corp.example.com", "x",
         kEmeaUnreachable, nullptr},
        {"UPN of an unreachable domain's account", "anna@emea.corp.example.com", nullptr,
         "Anna-Passw0rd", kEmeaUnreachable, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string user = qvplatform::toWide(c.user);
        // A null domain becomes an empty text here only to have a value; the call below tests
        // c.domain again and passes a real null, so null and empty remain separate cases.
        const std::u16string domain = c.domain != nullptr ? qvplatform::toWide(c.domain) : u"";
        const std::u16string password = qvplatform::toWide(c.password);
        // The record is emptied for each row, so that the checks after the inner loop see just
        // this row's two calls.
        qvsim::clearLogonAttempts();
        for (const bool wide : {true, false}) {
            SCOPED_TRACE(wide ? "LogonUserW" : "LogonUserA");
            HANDLE token = nullptr;
            SetLastError(0);
            const BOOL accepted =
                wide ? LogonUserW(user.c_str(), c.domain != nullptr ? domain.c_str() : nullptr,
                                  password.c_str(), LOGON32_LOGON_INTERACTIVE,
                                  LOGON32_PROVIDER_DEFAULT, &token)
                     : LogonUserA(c.user, c.domain, c.password, LOGON32_LOGON_INTERACTIVE,
                                  LOGON32_PROVIDER_DEFAULT, &token);
            if (c.error == ERROR_SUCCESS) {
                // Stops the test on a refusal, before the null token is used.
                ASSERT_TRUE(accepted);
                // Comparing the SID, not just the success, proves which account was matched: a
                // logon to CORP must not yield the local jdoe.
                EXPECT_EQ(tokenUser(token), c.sid);
                EXPECT_TRUE(CloseHandle(token));
            } else {
                EXPECT_FALSE(accepted);
                EXPECT_EQ(GetLastError(), c.error);
                EXPECT_EQ(token, nullptr);
            }
        }
        const auto attempts = qvsim::logonAttempts();
        // One entry for each of the two functions, whether the logon was accepted or refused.
        ASSERT_EQ(attempts.size(), 2u);
        for (const auto& attempt : attempts) {
            // The user and domain are recorded as they were passed: JDOE keeps its capitals and a
            // UPN is not replaced by the account it led to. The narrow and the wide call must
            // leave the same UTF-8 text.
            EXPECT_EQ(attempt.userName, c.user);
            EXPECT_EQ(attempt.domain, c.domain != nullptr ? c.domain : "");
            EXPECT_EQ(attempt.succeeded, c.error == ERROR_SUCCESS);
            // An accepted logon is recorded with ERROR_SUCCESS, so one comparison covers both
            // outcomes.
            EXPECT_EQ(attempt.error, c.error);
        }
    }
}

}  // namespace
