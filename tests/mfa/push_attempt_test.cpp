// Push approval in a logon attempt, against the test identity server: the texts each kind shows
// while it waits, the user's cancel, a request never answered or expired, a status text LogonUI
// refuses, and a server that stops answering in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "tests/mfa/attempt_fixture.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;

const std::string kPhoneGlyph = "\U0001F4F1 ";
const std::string kMailGlyph = "\U0001F4E7 ";
const nc::Capability kPush = capability("p1", "Demo phone", "push_accept");
const std::string kApprove = kPhoneGlyph + "Please approve the login notification on Demo phone";

class MfaPushAttempt : public MfaAttempt {
protected:
    // alice with the one push method `push` (known to the server), her password held by the user
    // as a typed one, the server answering the polls with `words` (a single "ACCEPTED" when
    // empty), API version `version`.
    std::shared_ptr<kestrov::User> selectPushTile(const nc::Capability& push = kPush,
                                                  std::vector<std::string> words = {},
                                                  const std::string& version = "v2")
    {
        alice_.factors.push_back(nlohmann::json{{"id", push.id},
                                                {"value", push.name},
                                                {"capabilities", {push.type}}}
                                     .dump());
        alice_.approvalScript = std::move(words);
        auto user = aliceWith(kAskForSecondFactor, {push});
        user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
        selectTile(user, {{"version", version}});
        return user;
    }

    // Whether a line at `level` holds `part`.
    static bool loggedWith(const std::vector<LogLine>& lines, const std::string& level,
                           const std::string& part)
    {
        return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
            return line.level == level && line.text.find(part) != std::string::npos;
        });
    }
};

TEST_F(MfaPushAttempt, AnApprovedPushShowsItsTextsAndSignsIn)
{
    selectPushTile();
    StderrCapture capture;
    StatusSink status;
    EXPECT_EQ(driver().connect(&status), S_OK);
    EXPECT_EQ(status.texts, (std::vector<std::string>{"Connecting...", "Connecting...", kApprove}));
    EXPECT_TRUE(has(lines(capture), "INFO", "Selected 2FA: push_accept 'Demo phone'"));

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_SUCCESS);
    EXPECT_TRUE(answer.blockHandedOut);
}

// Each kind of push, its masked name, and the text it shows after the request and after each
// answer still pending; "{symbol}" stands for the symbol the server handed out.
struct PushKind {
    const char* name;
    nc::Capability capability;
    std::string maskedName;
    bool windows7;
    std::string waitingText;
};

void PrintTo(const PushKind& kind, std::ostream* os) { *os << kind.name; }

class MfaPushKinds : public MfaPushAttempt, public ::testing::WithParamInterface<PushKind> {};

TEST_P(MfaPushKinds, EachKindShowsItsTextAfterTheRequestAndAfterEachPendingAnswer)
{
    const PushKind& kind = GetParam();
    if (kind.windows7) setWindows7();
    std::string symbol;
    alice_.factors.clear();
    auto user = selectPushTile(kind.capability, {"PENDING", "ACCEPTED"});
    server_->setEndpointScript(qvtestidp::Endpoint::PushRequest,
                               [&symbol](const qvtestidp::Exchange& exchange) {
                                   qvtestserver::Answer answer = exchange.normalAnswer();
                                   symbol = nlohmann::json::parse(answer.body).value("symbol", "");
                                   return answer;
                               });
    WatchedPush& push = watchPush(user, kind.capability);

    StderrCapture capture;
    StatusSink status;
    EXPECT_EQ(connectThroughPolls(status, push), S_OK);
    EXPECT_EQ(polls_, 1);

    std::string waiting = kind.waitingText;
    if (const auto at = waiting.find("{symbol}"); at != std::string::npos) {
        EXPECT_EQ(symbol.size(), 2u);
        waiting.replace(at, 8, symbol);
    }
    EXPECT_EQ(status.texts,
              (std::vector<std::string>{"Connecting...", "Connecting...", waiting, waiting}));
    const auto logLines = lines(capture);
    EXPECT_TRUE(has(logLines, "INFO",
                    "(Credential - Id=" + tile().getId() + ") - Login attempt started: user 'alice'"));
    EXPECT_TRUE(has(logLines, "INFO",
                    "Selected 2FA: " + kind.capability.type + " '" + kind.maskedName + "'"));

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_SUCCESS);
    EXPECT_TRUE(answer.blockHandedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MfaPushKinds,
    ::testing::Values(
        PushKind{"Push", kPush, "Demo phone", false, kApprove},
        PushKind{"Symbol", capability("p1", "Demo phone", "push_accept_symbol"), "Demo phone", false,
                 kPhoneGlyph + "Tap '{symbol}' character on your Demo phone"},
        PushKind{"SymbolOnWindows7", capability("p1", "Demo phone", "push_accept_symbol"), "Demo phone", true,
                 "Tap '{symbol}' character on your Demo phone"},
        PushKind{"SmsLink", capability("p1", "+15551234567", "push_accept_link", "sms_link"),
                 "########4567", false, kPhoneGlyph + "Please open the link sent to ########4567"},
        PushKind{"EmailLink",
                 capability("p1", "demo@example.com", "push_accept_link", "email_link"),
                 "d***@example.com", false,
                 kMailGlyph + "Please open the link sent to d***@example.com"},
        PushKind{"Face", capability("p1", "Demo phone", "push_accept_biometric", "face"),
                 "Demo phone", false,
                 kPhoneGlyph +
                     "Please use face recognition to approve the login notification on Demo phone"}),
    [](const ::testing::TestParamInfo<PushKind>& info) { return std::string(info.param.name); });

// The user's cancel: the server hears of it from API version "v2" on.
class MfaPushCancel : public MfaPushAttempt, public ::testing::WithParamInterface<const char*> {};

TEST_P(MfaPushCancel, ACancelEndsTheAttemptAndTellsTheServerFromVersionTwo)
{
    const std::string version = GetParam();
    selectPushTile(kPush, {"PENDING"}, version);
    StatusSink status;
    status.cancelled = true;
    EXPECT_EQ(driver().connect(&status), S_OK);
    // Cancelled at the first question, right after the request: no poll.
    EXPECT_EQ(status.texts, (std::vector<std::string>{"Connecting...", "Connecting...", kApprove}));
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::PushPoll), 0u);
    EXPECT_TRUE(tile().validator()->HasCancelled());

    StderrCapture capture;
    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_TRUE(startsWith(answer.statusText, "The login was cancelled.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    if (version == "v2") {
        EXPECT_EQ(loginResults(),
                  (std::vector<nlohmann::json>{loginResult("cancelled", "PUSHACCEPT")}));
    } else {
        EXPECT_TRUE(loginResults().empty());
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "API v2 is required in order to notify login result to IdP."));
    }
}

INSTANTIATE_TEST_SUITE_P(ApiVersions, MfaPushCancel, ::testing::Values("v1", "v2"));

// A push nobody answers: fifteen pending answers end Connect with the time-out, raised by the
// question after the fifteenth poll; an expired answer ends Connect's loop normally and the
// time-out comes from GetSerialization's question. GetSerialization logs it either way.
struct Unanswered {
    const char* name;
    std::vector<std::string> words;
    HRESULT connectResult;
    int waits;  // pending answers, each followed by a wait
    std::size_t polls;
    bool timedOutInConnect;
};

void PrintTo(const Unanswered& c, std::ostream* os) { *os << c.name; }

class MfaUnansweredPush : public MfaPushAttempt,
                          public ::testing::WithParamInterface<Unanswered> {};

TEST_P(MfaUnansweredPush, TheAttemptTimesOutAndTheServerHearsItWasCancelled)
{
    const Unanswered& c = GetParam();
    auto user = selectPushTile(kPush, c.words);
    WatchedPush& push = watchPush(user, kPush);

    StatusSink status;
    std::vector<LogLine> connectLines;
    {
        StderrCapture capture;
        EXPECT_EQ(connectThroughPolls(status, push), c.connectResult);
        connectLines = lines(capture);
    }
    EXPECT_EQ(polls_, c.waits);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::PushPoll), c.polls);
    // The text after the request, and one after each pending answer.
    std::vector<std::string> expected{"Connecting...", "Connecting..."};
    expected.insert(expected.end(), static_cast<std::size_t>(c.waits) + 1, kApprove);
    EXPECT_EQ(status.texts, expected);
    EXPECT_EQ(loggedWith(connectLines, "ERROR", "Push notification timed out."),
              c.timedOutInConnect);

    StderrCapture capture;
    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    const auto serializationLines = lines(capture);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_TRUE(startsWith(answer.statusText, "The login attempt timed out.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_TRUE(loggedWith(serializationLines, "ERROR", "Push notification timed out."));
    EXPECT_EQ(loginResults(),
              (std::vector<nlohmann::json>{loginResult("cancelled", "PUSHACCEPT")}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MfaUnansweredPush,
    ::testing::Values(Unanswered{"FifteenPending", {"PENDING"}, E_FAIL, 15, 15, true},
                      Unanswered{"Expired", {"PENDING", "EXPIRED"}, S_OK, 1, 2, false}),
    [](const ::testing::TestParamInfo<Unanswered>& info) { return std::string(info.param.name); });

// A status text LogonUI refuses: Connect answers the refusal itself, never the code of the error
// that carries it (which LogonUI would read as a success).
class MfaRefusedText : public MfaPushAttempt, public ::testing::WithParamInterface<HRESULT> {};

TEST_P(MfaRefusedText, ARefusedStatusTextIsReturnedAsItsFailureNotAsASuccessCode)
{
    const HRESULT refusal = GetParam();
    selectPushTile();
    StderrCapture capture;
    StatusSink status;
    status.refuseFrom = 3;  // the text after the request
    status.refusal = refusal;
    EXPECT_EQ(driver().connect(&status), refusal);
    const auto logged = lines(capture);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const LogLine& line) {
        return line.level == "ERROR" &&
               line.text.find("There was an error validating the credential: ") == 0 &&
               line.text.find("Failed to update cancellable message") != std::string::npos;
    }));

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_FALSE(answer.blockHandedOut);
}

INSTANTIATE_TEST_SUITE_P(Refusals, MfaRefusedText, ::testing::Values(E_ACCESSDENIED, E_FAIL));

TEST_F(MfaPushAttempt, AServerThatStopsAnsweringLosesTheConnectionAndIsCheckedAgain)
{
    // alice resolved by the server: her phone is her only method.
    alice_.adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    alice_.factors = {R"({"id":"p1","value":"Demo phone","capabilities":["push_accept"]})"};
    alice_.approvalScript = {"PENDING"};
    auto user = alice();
    user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
    selectTile(user, {{"version", "v2"}});
    ASSERT_EQ(requestsTo(qvtestidp::Endpoint::Factors), 1u);
    WatchedPush& push = watchPush(user, kPush);

    // The server goes while the validator waits for its next poll.
    std::uint16_t port = 0;
    StatusSink status;
    EXPECT_EQ(connectThroughPolls(status, push, [&](int) { port = stopServer(); }), E_FAIL);
    EXPECT_EQ(polls_, 1);
    ASSERT_NE(port, 0);
    restartServer(port);

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_TRUE(startsWith(answer.statusText, "Server connection lost.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_TRUE(loginResults().empty());

    // The client checks the server's reachability anew, and the next selection resolves alice
    // again although her status had not run out.
    EXPECT_TRUE(nc::getEnvironment().authenticator->IsOnline());
    EXPECT_EQ(server_->headCount(), 1u);
    ASSERT_EQ(driver().deselect(), S_OK);
    ASSERT_EQ(driver().select(), S_OK);
    ASSERT_TRUE(loadFinished());
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Factors), 1u);
    EXPECT_TRUE(loginResults().empty());
}

}  // namespace
}  // namespace qvtest::mfa
