// Whether a user owns the active session, against the simulated machine's session: alice of CORP
// (corp.example) asked with the session's user in other letter case, in the DNS form of her
// domain, under another name that resolves to her SID, and for sessions of others. The join type
// is kept once per process, and CTest runs every test in a process of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "identity/windows_user/session_owner.h"
#include "identity/windows_user/windows_user.h"
#include "platform/kernel32.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "platform/wtsapi32.h"
#include "runtime/exceptions.h"
#include "storage/data_store.h"
#include "storage/user_info_table.h"
#include "tests/identity/corp_session_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using qvtest::LogLine;

constexpr const char* kLoading = "Loading current user from WST Session.";

class SessionOwnerTest : public qvtest::CorpSessionTest {
protected:
    void SetUp() override
    {
        CorpSessionTest::SetUp();
        ASSERT_EQ(alice_->domain.flatName(), "CORP");
        ASSERT_EQ(alice_->domain.dnsName(), "corp.example");
    }

    // The answer for `user` in an active session of DOMAIN\userName, and the lines logged.
    static bool askActive(const std::shared_ptr<kestrov::User>& user, const std::string& domain,
                          const std::string& userName, std::vector<LogLine>* lines = nullptr)
    {
        qvsim::setSession({false, WTSActive, domain, userName, 0, ""});
        bool answer = false;
        const auto logged = qvtest::logged([&] { answer = kestrov::rs::IsUserLoggedIn(user); });
        if (lines != nullptr) *lines = qvtest::unindented(logged);
        return answer;
    }

    static bool has(const std::vector<LogLine>& lines, const LogLine& wanted)
    {
        for (const LogLine& line : lines)
            if (line == wanted) return true;
        return false;
    }
};

TEST_F(SessionOwnerTest, AnInactiveSessionIsNobodysAndItsUserIsNotAsked)
{
    for (const int state : {WTSDisconnected, WTSIdle, WTSConnected}) {
        SCOPED_TRACE(state);
        qvsim::setSession({false, state, "CORP", "alice", 0, ""});
        const std::size_t queries = qvsim::sessionQueries().size();
        bool answer = true;
        const auto lines = qvtest::unindented(
            qvtest::logged([&] { answer = kestrov::rs::IsUserLoggedIn(alice_); }));
        EXPECT_FALSE(answer);
        EXPECT_TRUE(has(lines, {"DEBUG", kLoading}));
        EXPECT_TRUE(has(lines, {"DEBUG",
                                "Unable to load user: There is no active user logged on the system."}));
        const std::vector<int> asked = qvsim::sessionQueries();
        EXPECT_EQ(std::vector<int>(asked.begin() + static_cast<std::ptrdiff_t>(queries), asked.end()),
                  std::vector<int>{WTSConnectState});
    }
}

TEST_F(SessionOwnerTest, TheSameNameInEitherFormOfTheDomainMatchesWithoutRegardToCase)
{
    std::vector<LogLine> lines;
    EXPECT_TRUE(askActive(alice_, "corp", "ALICE", &lines));
    ASSERT_FALSE(lines.empty());
    std::size_t loading = lines.size();
    std::size_t found = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == LogLine{"DEBUG", kLoading}) loading = i;
        if (lines[i] == LogLine{"DEBUG", "Found active session for user:  domain:corp user: ALICE"})
            found = i;
    }
    ASSERT_LT(found, lines.size());
    EXPECT_LT(loading, found);

    const std::size_t lookups = accountNameLookups().size();
    EXPECT_TRUE(askActive(alice_, "CORP.EXAMPLE", "alice"));
    EXPECT_EQ(accountNameLookups().size(), lookups) << "a matching name needs no SID";
}

TEST_F(SessionOwnerTest, AnotherNameMatchesOnlyByItsSid)
{
    // asmith's row in the user information table holds alice's SID in lower case.
    {
        nc::DataStore store;
        nc::UserInfoTable(store).SetUserInfo("s-1-5-21-1004336348-1177238915-682003330-1105",
                                             "CORP", "asmith", "", "");
    }
    EXPECT_TRUE(askActive(alice_, "CORP", "asmith"));
    EXPECT_FALSE(askActive(alice_, "CORP", "bob"));
    EXPECT_FALSE(askActive(alice_, "corp.example", "bob")) << "bob in the DNS form of CORP";
}

TEST_F(SessionOwnerTest, AnEmptySidNeverMatches)
{
    // Neither "nobody" nor "ghost" has a SID that the data store or Windows knows.
    const auto nobody = std::make_shared<kestrov::User>("nobody", "CORP", "");
    ASSERT_EQ(nobody->sid, "");
    EXPECT_FALSE(askActive(nobody, "CORP", "ghost"));
    // A user without SID owns no session of someone whose SID is known either.
    EXPECT_FALSE(askActive(nobody, "CORP", "alice"));
    // Nor does a user whose SID is known own the session of a user without one.
    EXPECT_FALSE(askActive(alice_, "CORP", "ghost"));
}

TEST_F(SessionOwnerTest, AFailingQueryThrowsItsWrappedCode)
{
    qvsim::setSession({false, WTSActive, "CORP", "alice", 0, ""});
    const struct {
        const char* what;
        int skip;  // queries that succeed first: state, domain, user name
        const char* message;
    } cases[] = {
        {"state", 0, "QV_EFAIL: Failed to get session state."},
        {"domain", 1, "QV_EFAIL: Failed to get session user."},
        {"user name", 2, "QV_EFAIL: Failed to get session user."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::injectFailure("WTSQuerySessionInformationW", ERROR_ACCESS_DENIED, 1, c.skip);
        qvtest::expectThrows<nc::WrappedException>([&] { kestrov::rs::IsUserLoggedIn(alice_); },
                                                   c.message, 1137);
        qvsim::clearFailure("WTSQuerySessionInformationW");
    }
}

}  // namespace
