// The facts of the session the module runs in, against the simulated machine's session: the
// result codes of the WTS queries, the remote-session test, and the Remote Desktop client's
// address read through the run-time library "winsta". Every test ends with no WTS buffer left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/sessions/remote_sessions.h"
#include "machine/sessions/winsta_library.h"
#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "platform/wtsapi32.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::LogLine;

class RemoteSessionsTest : public qvtest::SimulatedMachineTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveWtsBuffers(), 0u) << "a WTSFreeMemory is missing";
        SimulatedMachineTest::TearDown();
    }

    // The lines `body` logged, without the scope tracer's own lines and indentation.
    template <typename F>
    static std::vector<LogLine> linesOf(F&& body)
    {
        std::vector<LogLine> lines;
        for (const LogLine& line : qvtest::unindented(qvtest::logged(body)))
            if (!line.text.starts_with("> ") && !line.text.starts_with("< ") && !line.text.empty())
                lines.push_back(line);
        return lines;
    }
};

constexpr std::int32_t kInvalid = 1046;
constexpr std::int32_t kFailed = 1137;

// ---- Session state and user -----------------------------------------------------------------------

TEST_F(RemoteSessionsTest, TheStateIsTheSessionsConnectState)
{
    for (const int connectState : {WTSActive, WTSDisconnected, WTSIdle}) {
        SCOPED_TRACE(connectState);
        qvsim::setSession({false, connectState, "CORP", "alice", 0, ""});
        int state = -1;
        EXPECT_EQ(kestrov::rs::GetSessionState(&state), 0);
        EXPECT_EQ(state, connectState);
    }
}

TEST_F(RemoteSessionsTest, AFailedStateQueryLeavesTheStateZero)
{
    qvsim::setSession({false, WTSDisconnected, "", "", 0, ""});
    EXPECT_EQ(kestrov::rs::GetSessionState(nullptr), kInvalid);
    EXPECT_TRUE(qvsim::sessionQueries().empty()) << "a null pointer asks nothing";

    qvsim::injectFailure("WTSQuerySessionInformationW", ERROR_ACCESS_DENIED);
    int state = 7;
    EXPECT_EQ(kestrov::rs::GetSessionState(&state), kFailed);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(qvsim::sessionQueries(), std::vector<int>{WTSConnectState});
}

TEST_F(RemoteSessionsTest, TheUserIsTheSessionsDomainAndUserNameInUtf8)
{
    const struct {
        const char* what;
        const char* domain;
        const char* user;
    } cases[] = {
        {"domain user", "CORP", "alice"},
        {"non-ASCII names", "corp.example", "Åsa Öberg"},
        // Buffers of 2 bytes: the terminator only.
        {"no user", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::setSession({false, WTSActive, c.domain, c.user, 0, ""});
        std::string domain = "stale";
        std::string user = "stale";
        EXPECT_EQ(kestrov::rs::GetSessionUser(&domain, &user), 0);
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(user, c.user);

        std::string single = "stale";
        EXPECT_EQ(kestrov::rs::_querySessionString(WTSUserName, &single), 0);
        EXPECT_EQ(single, c.user);
    }
}

TEST_F(RemoteSessionsTest, AFailedUserQueryEmptiesBothAndAsksNoFurther)
{
    qvsim::setSession({false, WTSActive, "CORP", "alice", 0, ""});
    std::string domain = "stale";
    std::string user = "stale";
    EXPECT_EQ(kestrov::rs::GetSessionUser(nullptr, &user), kInvalid);
    EXPECT_EQ(kestrov::rs::GetSessionUser(&domain, nullptr), kInvalid);
    EXPECT_EQ(kestrov::rs::_querySessionString(WTSDomainName, nullptr), kInvalid);
    EXPECT_TRUE(qvsim::sessionQueries().empty()) << "a null pointer asks nothing";

    // The domain query fails: the user name is not asked.
    qvsim::injectFailure("WTSQuerySessionInformationW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(kestrov::rs::GetSessionUser(&domain, &user), kFailed);
    EXPECT_EQ(domain, "");
    EXPECT_EQ(user, "");
    EXPECT_EQ(qvsim::sessionQueries(), std::vector<int>{WTSDomainName});

    // The user-name query fails after the domain was read.
    qvsim::injectFailure("WTSQuerySessionInformationW", ERROR_ACCESS_DENIED, 1, 1);
    user = "stale";
    EXPECT_EQ(kestrov::rs::GetSessionUser(&domain, &user), kFailed);
    EXPECT_EQ(user, "");
    EXPECT_EQ(qvsim::sessionQueryCount(WTSUserName), 1u);
}

TEST_F(RemoteSessionsTest, IsRemoteSessionFollowsTheRemoteSessionMetric)
{
    for (const bool remote : {true, false}) {
        qvsim::setSession({remote, WTSActive, "", "", 0, ""});
        EXPECT_EQ(kestrov::rs::IsRemoteSession(), remote);
    }
}

// ---- Client address -------------------------------------------------------------------------------

// One process loads "winsta" at most once and keeps it, so the cases without it come first, and
// the whole table runs in this one test.
TEST_F(RemoteSessionsTest, TheClientAddressComesFromWinstaOrIsEmptyWithItsErrorLine)
{
    const char* const kNotLoaded =
        "winsta api library is not loaded properly. Cannot determine Client Address.";
    const struct {
        const char* what;
        void (*setUp)();
        std::uint16_t family;
        const char* address;
        const char* answer;
        LogLine line;
    } cases[] = {
        {"winsta missing", [] { qvsim::setLibraryPresent("winsta", false); }, 2, "192.168.7.21",
         "", {"ERROR", kNotLoaded}},
        {"winsta without its function",
         [] { qvsim::setLibraryFunctionMissing("winsta", "WinStationQueryInformationW"); }, 2,
         "192.168.7.21", "", {"ERROR", kNotLoaded}},
        // A failed load is not remembered: the complete library answers the next call.
        {"IPv4", [] { qvsim::setLibraryPresent("winsta", true); }, 2, "192.168.7.21",
         "192.168.7.21", {"DEBUG", "RDP client connected from IPv4 192.168.7.21"}},
        {"IPv6", [] {}, 23, "2001:0db8:0000:0000:0000:8a2e:0370:7334", "2001:db8::8a2e:370:7334",
         {"DEBUG", "RDP client connected from IPv6 2001:db8::8a2e:370:7334"}},
        {"another family", [] {}, 5, "", "", {"ERROR", "Could not get RDP client's IP address"}},
        {"a failing query",
         [] { qvsim::injectFailure("WinStationQueryInformationW", ERROR_ACCESS_DENIED); }, 2,
         "192.168.7.21", "", {"ERROR", "Could not query remote address from WinStation"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        qvsim::setSession({true, WTSActive, "CORP", "alice", c.family, c.address});
        const std::size_t queriesBefore = qvsim::winStationQueries().size();
        std::string answer = "stale";
        const std::vector<LogLine> lines =
            linesOf([&] { answer = kestrov::rs::GetClientAddress(); });
        EXPECT_EQ(answer, c.answer);
        // The library's loader may log why it failed; the query's own line comes last.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);

        const std::vector<qvsim::WinStationQuery> queries = qvsim::winStationQueries();
        if (c.line.text == kNotLoaded) {
            EXPECT_EQ(queries.size(), queriesBefore);
            continue;
        }
        ASSERT_EQ(queries.size(), queriesBefore + 1);
        EXPECT_EQ(queries.back().server, nullptr);
        EXPECT_EQ(queries.back().sessionId, 0xFFFFFFFFu);
        EXPECT_EQ(queries.back().infoClass, 29u);
        EXPECT_EQ(queries.back().length, 32u);
    }
    // Every call shares the registry's one wrapper.
    EXPECT_EQ(kestrov::rs::_getWinstaDLL(nc::library::getLibraryRegistry()),
              kestrov::rs::_getWinstaDLL(nc::library::getLibraryRegistry()));
}

}  // namespace
