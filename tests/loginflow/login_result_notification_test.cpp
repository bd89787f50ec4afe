// The reports of how a logon attempt ended, against the test identity server on loopback. Every
// test runs in a process of its own (the environment is built once per process).
#include "loginflow/login_result_notification.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "runtime/exception.h"
#include "tests/loginflow/identity_server_machine.h"

namespace {

namespace lf = nc::LoginFlow;
using qvtest::LogLine;
using qvtestidp::Endpoint;

using Report = std::function<void(const std::shared_ptr<nc::User>&, const nc::Capability&)>;

// The id and display name are fixed because the reports are told apart by type and token type, the
// two values that decide the factor name sent to the server.
nc::Capability method(const std::string& type, const std::string& tokenType = "")
{
    return nc::Capability("m1", "Alice's phone", type, tokenType, 0);
}

// Calls the three report functions directly and judges them by what reached the server and what
// was logged. A report returns nothing and must not throw, so a failure can only be seen in the
// log. The helpers therefore search captured lines, and tests combine them with the recorded
// requests.
class LoginResultNotificationTest : public qvtest::IdentityServerMachineTest {
protected:
    static bool anyLineAt(const std::vector<LogLine>& lines, const std::string& level)
    {
        for (const LogLine& line : lines)
            if (line.level == level) return true;
        return false;
    }
    // Compares only the start of the line, since the error text that follows it differs from
    // failure to failure.
    static bool warnedOfAFailedReport(const std::vector<LogLine>& lines)
    {
        for (const LogLine& line : lines)
            if (line.text.rfind("Failed to notify IdP about login result.", 0) == 0) return true;
        return false;
    }
};

TEST_F(LoginResultNotificationTest, EachReportSendsItsResultWithTheFactorNameOfTheMethod)
{
    start({});
    struct Case {
        // Label for failure messages only. The result that must be sent is spelled out in the
        // body.
        const char* report;
        Report call;
        nc::Capability capability;
        std::string body;
    };
    // The cases pin the mapping to factor names. The token type matters for push_accept_link,
    // which becomes LINK2ACCEPT with sms_link, but an oath method stays OATH with hotp. An empty
    // type and u2f both give NONE, and the report is still sent.
    const std::vector<Case> cases = {
        {"success", lf::NotifyAuthenticationSuccess, method("push_accept"),
         R"({"authenticated":"success","authregmethod":"PUSHACCEPT","user_id":"alice"})"},
        {"cancelled", lf::NotifyAuthenticationCancelled, method("sms"),
         R"({"authenticated":"cancelled","authregmethod":"SMS","user_id":"alice"})"},
        {"aborted", lf::NotifyAuthenticationAborted, method("push_accept_link", "sms_link"),
         R"({"authenticated":"aborted","authregmethod":"LINK2ACCEPT","user_id":"alice"})"},
        {"success", lf::NotifyAuthenticationSuccess, method("oath", "hotp"),
         R"({"authenticated":"success","authregmethod":"OATH","user_id":"alice"})"},
        {"success", lf::NotifyAuthenticationSuccess, method(""),
         R"({"authenticated":"success","authregmethod":"NONE","user_id":"alice"})"},
        {"cancelled", lf::NotifyAuthenticationCancelled, method("u2f"),
         R"({"authenticated":"cancelled","authregmethod":"NONE","user_id":"alice"})"},
    };
    for (const Case& c : cases) {
        // Clears the requests of the previous case, so that the count of one below covers this
        // call alone.
        server_->clearRequests();
        std::vector<LogLine> lines;
        lines = qvtest::unindented(qvtest::logged([&] { c.call(alice_, c.capability); }));
        const auto reports = requestsTo(Endpoint::Authenticated);
        ASSERT_EQ(reports.size(), 1u) << c.report << " " << c.capability.type;
        EXPECT_EQ(reports[0].request.method, "POST");
        // Both sides are parsed, so key order and spacing do not matter, but an additional or
        // missing key does.
        EXPECT_EQ(nlohmann::json::parse(reports[0].request.body), nlohmann::json::parse(c.body));
        EXPECT_EQ(reports[0].status, 200);
        EXPECT_TRUE(reports[0].verified()) << reports[0].refusal;
        EXPECT_FALSE(warnedOfAFailedReport(lines)) << c.report;
    }
}

TEST_F(LoginResultNotificationTest, EachReportOpensATraceUnderItsOwnName)
{
    start({});
    const std::vector<std::pair<std::string, Report>> reports = {
        {"nc::LoginFlow::NotifyAuthenticationSuccess", lf::NotifyAuthenticationSuccess},
        {"nc::LoginFlow::NotifyAuthenticationCancelled", lf::NotifyAuthenticationCancelled},
        {"nc::LoginFlow::NotifyAuthenticationAborted", lf::NotifyAuthenticationAborted},
    };
    for (const auto& [name, report] : reports) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding directly, not even through a default capture.
        const auto lines = qvtest::unindented(
            qvtest::logged([&, &report = report] { report(alice_, method("sms")); }));
        EXPECT_TRUE(hasLine(lines, "DEBUG", "> " + name + "()")) << name;
    }
}

TEST_F(LoginResultNotificationTest, BeforeVersionTwoNothingIsSent)
{
    start({}, {{"version", "v1"}});
    std::vector<LogLine> lines;
    lines = qvtest::unindented(qvtest::logged([&] {
        lf::NotifyAuthenticationSuccess(alice_, method("push_accept"));
        // A null user still yields the version message, so the version is checked before the user.
        // With v2 configured, the same call says nothing.
        lf::NotifyAuthenticationAborted(nullptr, method("sms"));
    }));
    EXPECT_TRUE(server_->requests().empty());
    std::size_t said = 0;
    // The comparison adds 0 or 1, so the sum counts the matching lines: one for each of the two
    // calls.
    for (const LogLine& line : lines)
        said += line == LogLine{"DEBUG", "API v2 is required in order to notify login result to IdP."};
    EXPECT_EQ(said, 2u);
}

TEST_F(LoginResultNotificationTest, WithoutAUserNothingIsSentOrSaid)
{
    start({});
    {
        qvtest::StderrCapture quiet;
        // Builds the environment ahead of the capture. Otherwise its start-up lines would be mixed
        // in with those of the reports and could fail the checks on silence.
        nc::getEnvironment();
    }
    std::vector<LogLine> lines;
    lines = qvtest::unindented(qvtest::logged([&] {
        lf::NotifyAuthenticationSuccess(nullptr, method("push_accept"));
        lf::NotifyAuthenticationCancelled(nullptr, method("sms"));
        lf::NotifyAuthenticationAborted(nullptr, method("sms"));
    }));
    EXPECT_TRUE(server_->requests().empty());
    // Silence means nothing at INFO, WARN or ERROR. DEBUG is left out because each report opens a
    // trace at that level.
    EXPECT_FALSE(anyLineAt(lines, "WARN"));
    EXPECT_FALSE(anyLineAt(lines, "ERROR"));
    EXPECT_FALSE(anyLineAt(lines, "INFO"));
}

TEST_F(LoginResultNotificationTest, AServerThatIsOfflineOrRefusesLeavesTheCallerUndisturbed)
{
    start({});
    // The server does not know the report's user: 404.
    server_->setEndpointAnswer(
        Endpoint::Authenticated,
        qvtestidp::jsonAnswer(404, R"({"status":"not_found","message":"User not found"})"), 1);
    std::vector<LogLine> lines;
    lines = qvtest::unindented(
        qvtest::logged([&] { lf::NotifyAuthenticationSuccess(alice_, method("sms")); }));
    ASSERT_EQ(requestsTo(Endpoint::Authenticated).size(), 1u);
    EXPECT_EQ(requestsTo(Endpoint::Authenticated)[0].status, 404);
    // The refusal is dealt with before it reaches the outer handler, so the general warning stays
    // out of the log.
    EXPECT_FALSE(warnedOfAFailedReport(lines));

    // Offline: the probe fails from now on, and the client probes again.
    server_->clearRequests();
    probeFails();
    // The client remembers the result of its last online probe. Without this call it would go on
    // believing the server is up and would still send the request.
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
    lines = qvtest::unindented(
        qvtest::logged([&] { lf::NotifyAuthenticationAborted(alice_, method("sms")); }));
    // Once the probe fails, no report goes out, and none is expected to be queued or sent later.
    EXPECT_TRUE(requestsTo(Endpoint::Authenticated).empty());
    // The endpoint's own line.
    EXPECT_TRUE(hasLine(lines, "ERROR",
                        "Exception caught: (1327) nc::http::Exception: No host available, not "
                        "IsOnline"));
    EXPECT_FALSE(warnedOfAFailedReport(lines));
}

TEST_F(LoginResultNotificationTest, AnEnvironmentThatCannotBeBuiltIsOnlyWarnedAbout)
{
    // No configuration document on the machine.
    std::string failure;
    {
        // This first attempt serves only to learn the error text, which the expected warning must
        // repeat in full.
        qvtest::StderrCapture quiet;
        try {
            nc::getEnvironment();
        } catch (const nc::Exception& e) {
            failure = e.what();
        }
    }
    // Makes sure that the build really failed. With an empty text the warning expected below would
    // carry no error at all.
    ASSERT_FALSE(failure.empty());

    std::vector<LogLine> lines;
    lines = qvtest::unindented(
        qvtest::logged([&] { lf::NotifyAuthenticationCancelled(alice_, method("sms")); }));
    // The report meets the same failure when it asks for the environment. It logs the failure as a
    // warning and returns normally, so a broken configuration cannot turn the end of a logon into
    // an exception.
    EXPECT_TRUE(hasLine(lines, "WARN", "Failed to notify IdP about login result. Error: " + failure));
}

}  // namespace
