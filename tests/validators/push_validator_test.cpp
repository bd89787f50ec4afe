// Push approval against the test identity server: the request of each kind with the machine's
// address, polling with the node cookie on the held steady clock, the outcomes of the server's
// words, and the failures of the request and of the polls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows_types.h"
#include "runtime/exceptions.h"
#include "tests/support/expect_throws.h"
#include "tests/support/watched_push.h"
#include "tests/validators/validator_machine.h"
#include "validators/acceptable_validator.h"
#include "validators/validator_factory.h"

namespace {

using qvtest::eventually;
using qvtest::expectThrows;
using qvtest::isReady;
using qvtest::REACTION_TIME;
using qvtest::SECOND;
using qvtest::steadyNow;
using qvtest::validators::hasLine;
using qvtest::validators::jsonAnswer;
using qvtest::validators::kFactorId;
using qvtest::validators::kMachineAddress;
using qvtest::validators::loggedLines;
using qvtest::validators::ValidatorMachineTest;
using qvtestidp::Endpoint;

// Both GetData and Validate failures are expected to begin with this text, so each test spells out
// only the part after it.
constexpr const char* kFailPrefix = "There was an error validating the credential: ";

// What the server handed out for one push or link request.
struct Issued {
    std::string reference;
    // Left empty when the answer carries no symbol.
    std::string symbol;
};

using qvtest::WatchedPush;

// Keeps what the server issued next to the requests it received, so a test can compare a poll's
// path or the displayed symbol with the values from its own request. The recorder and the test
// body share issued_, and mutex_ guards each access to it.
class PushValidatorTest : public ValidatorMachineTest {
protected:
    // Installs the machine and records the reference and symbol of every request the server
    // answers itself.
    void installRecordingRequests(const nlohmann::json& keys = nlohmann::json::object())
    {
        install(keys);
        // ASSERT_TRUE leaves through a plain return, so this helper has to stay void, and a
        // failure here ends the helper but not the test that called it.
        ASSERT_TRUE(nc::getEnvironment().authenticator->IsOnline());
        // The script passes the server's normal answer on unchanged and only reads it on the way.
        // It captures this, so it writes into the fixture's own list.
        server_->setEndpointScript(Endpoint::PushRequest, [this](const qvtestidp::Exchange& exchange) {
            qvtestserver::Answer answer = exchange.normalAnswer();
            // With exceptions turned off, a body that is not JSON parses to a discarded value.
            // That value fails the is_object check below, so nothing is recorded and the answer
            // still goes out.
            const auto body = nlohmann::json::parse(answer.body, nullptr, false);
            if (body.is_object() && body.contains("reference_id")) {
                std::lock_guard guard(mutex_);
                // A missing symbol falls back to an empty string, while reference_id was already
                // checked for. Entries are kept in request order, which lastIssued relies on.
                issued_.push_back({body["reference_id"], body.value("symbol", "")});
            }
            return answer;
        });
    }

    Issued lastIssued()
    {
        std::lock_guard guard(mutex_);
        // Returns a copy, so the caller can keep it after the lock is released and after later
        // requests are recorded. Before the first recorded request both strings are empty, because
        // back() on an empty vector is undefined.
        return issued_.empty() ? Issued{} : issued_.back();
    }
    std::size_t issuedCount()
    {
        std::lock_guard guard(mutex_);
        return issued_.size();
    }

    // Goes through the factory, so these tests also cover the choice of validator for a type.
    // Tests that count waits build a WatchedPush directly instead.
    std::shared_ptr<nc::Validator> validatorFor(const std::string& type,
                                                const std::string& tokenType = "")
    {
        return nc::GetValidatorForCapability(makeAlice(), kFactorId, type, tokenType);
    }

    // One poll on the held steady clock: the validator enters its wait with a deadline three
    // seconds past the clock (which nobody moved), is still waiting a nanosecond before it, and
    // returns once the test moves the clock onto it.
    int pollOnHeldClock(WatchedPush& validator)
    {
        // The clock and the wait count must be read before the thread starts. If the poll entered
        // its wait first, the count would already include it and the check for a new wait could
        // never succeed.
        const std::int64_t before = steadyNow();
        const int waitsBefore = validator.waits();
        auto poll = std::async(std::launch::async, [&] { return validator.Validate(); });
        // Also stops when the poll has finished, so a Validate that returns without waiting does
        // not use up the whole allowance. The checks here are EXPECT because ASSERT cannot be used
        // in a function that returns int.
        EXPECT_TRUE(eventually([&] { return validator.waits() > waitsBefore || isReady(poll); }));
        // No wait was entered, so there is no deadline to check. get() hands back the result, or
        // rethrows what Validate threw on the other thread.
        if (validator.waits() == waitsBefore) return poll.get();
        EXPECT_EQ(validator.lastDeadline() - before, 3 * SECOND);
        // Stops one nanosecond short of the deadline. With the clock held at 1000 seconds the
        // deadline is 1003 seconds, and this step leaves the clock at 1003 seconds minus one
        // nanosecond.
        qvsim::advanceSteadyClock(3 * SECOND - 1);
        // Here running out of REACTION_TIME is the passing case: the poll thread gets real time in
        // which it could return too early.
        EXPECT_FALSE(eventually([&] { return isReady(poll); }, REACTION_TIME))
            << "returned before three seconds of the steady clock";
        qvsim::advanceSteadyClock(1);
        EXPECT_TRUE(eventually([&] { return isReady(poll); }));
        return poll.get();
    }

private:
    // Guards issued_.
    std::mutex mutex_;
    // Grows for the whole test. Clearing the server's requests does not clear it, so lastIssued
    // must be read before another request is made.
    std::vector<Issued> issued_;
};

TEST_F(PushValidatorTest, EachKindSendsItsRequestAndPollsWithTheNodeCookie)
{
    installRecordingRequests();
    // sentType differs from type only for the link kind, which sends its token type:
    // push_accept_link with sms_link goes out as sms_link. That kind also sends an empty address
    // and polls under its own path. The symbol kind is the only one whose first result is 1 rather
    // than 2.
    const struct {
        const char* type;
        const char* tokenType;
        const char* sentType;
        const char* address;
        int firstResult;
        int waitingMessage;
        const char* pollPath;
    } cases[] = {
        {"push_accept", "", "push_accept", kMachineAddress, 2, 57, "/auth/"},
        {"push_accept_symbol", "", "push_accept_symbol", kMachineAddress, 1, 122, "/auth/"},
        {"push_accept_biometric", "face", "push_accept_biometric", kMachineAddress, 2, 123,
         "/auth/"},
        {"push_accept_link", "sms_link", "sms_link", "", 2, 123, "/auth/link/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The checks below expect exactly one request and one poll, so those of the previous case
        // must be gone.
        server_->clearRequests();
        const auto validator = validatorFor(c.type, c.tokenType);

        // The first call only sends the request and reports that it is waiting; polling starts
        // with the next call.
        EXPECT_EQ(validator->Validate(), c.firstResult);
        EXPECT_EQ(validator->GetStep(), nc::Validator::WaitingForAccept);
        EXPECT_EQ(validator->GetMessageCode(), c.waitingMessage);
        const auto requests = requestsTo(Endpoint::PushRequest);
        // Must be an ASSERT, since requests[0] is read next.
        ASSERT_EQ(requests.size(), 1u);
        const auto body = bodyOf(requests[0]);
        EXPECT_EQ(body["type"], c.sentType);
        EXPECT_EQ(body["factor_id"], kFactorId);
        EXPECT_EQ(body["user_id"], "alice");
        EXPECT_EQ(body["push_accept_details"]["enduser_ip"], c.address);
        // The token type travels as biometricType for this kind alone. The link kind has a token
        // type too, yet its body must not contain the field.
        if (std::string(c.type) == "push_accept_biometric") {
            EXPECT_EQ(body["biometricType"], "face");
        } else {
            EXPECT_FALSE(body.contains("biometricType"));
        }
        const Issued issued = lastIssued();
        if (std::string(c.type) == "push_accept_symbol") {
            ASSERT_FALSE(issued.symbol.empty());
            EXPECT_EQ(std::string(validator->GetData().view()), issued.symbol);
        }

        // The server answers "ACCEPTED" to the first poll that carries the request's cookie.
        EXPECT_EQ(validator->Validate(), nc::Validator::Ready);
        EXPECT_EQ(validator->GetStep(), nc::Validator::CheckAcceptFinished);
        EXPECT_EQ(validator->GetMessageCode(), 39);
        EXPECT_EQ(validator->Validate(), nc::Validator::Done);

        const auto polls = requestsTo(std::string(c.pollPath) == "/auth/" ? Endpoint::PushPoll
                                                                        : Endpoint::LinkPoll);
        ASSERT_EQ(polls.size(), 1u);
        // Compares only the end of the target, so whatever precedes /api/v1 does not matter. For a
        // link the expected ending is /api/v1/auth/link/ followed by the issued reference.
        EXPECT_TRUE(polls[0].request.target.ends_with("/api/v1" + std::string(c.pollPath) +
                                                      issued.reference))
            << polls[0].request.target;
        // A missing Cookie header becomes an empty string and fails this check instead of breaking
        // the test. Searching within the header allows other cookies beside this one.
        EXPECT_NE(polls[0].request.header("Cookie").value_or("").find("INGRESSCOOKIE=node-1"),
                  std::string::npos);
        EXPECT_EQ(polls[0].status, 200);
    }
}

TEST_F(PushValidatorTest, APlainPushHasNoDataAndResetStartsANewRequest)
{
    installRecordingRequests();
    const auto validator = validatorFor("push_accept");
    EXPECT_EQ(validator->Validate(), nc::Validator::Waiting);
    expectThrows<nc::AbortLoginException>(
        [&] { validator->GetData(); },
        std::string(kFailPrefix) +
            "There is no message for this scenario: isSymbolToAccept=0 symbol= isPushToAccept=1.",
        1425);
    // Saved now because the request after Reset replaces it as the last one issued.
    const Issued first = lastIssued();

    // Reset takes the validator back to its first step, so the following Validate sends a second
    // request with a new reference instead of polling the old one.
    validator->Reset();
    EXPECT_EQ(validator->GetStep(), nc::Validator::Initial);
    EXPECT_EQ(validator->GetMessageCode(), 39);
    EXPECT_EQ(validator->Validate(), nc::Validator::Waiting);
    EXPECT_EQ(issuedCount(), 2u);
    EXPECT_NE(lastIssued().reference, first.reference);

    // A symbol validator that has not sent its request has no symbol either.
    const auto symbol = validatorFor("push_accept_symbol");
    expectThrows<nc::AbortLoginException>(
        [&] { symbol->GetData(); },
        std::string(kFailPrefix) +
            "There is no message for this scenario: isSymbolToAccept=1 symbol= isPushToAccept=0.",
        1425);
}

TEST_F(PushValidatorTest, FifteenOpenAnswersOnTheHeldClockThenTimeOut)
{
    alice_.approvalScript = {"PENDING"};
    installRecordingRequests();
    qvsim::setSteadyClock(1000 * SECOND);

    // "PENDING", a word the client does not know, and a poll the server refuses all keep the
    // validator polling, and all count toward the limit.
    const struct {
        const char* type;
        const char* word;
        int waiting;
    } cases[] = {{"push_accept", "PENDING", 2}, {"push_accept_symbol", "pending", 1}};
    // The second word differs from the first only in case, which is enough to make it unknown to
    // the client.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        server_->clearRequests();
        // Built directly because the test needs waits() and lastDeadline(), which the factory's
        // Validator pointer does not offer.
        const auto validator = std::make_shared<WatchedPush>(makeAlice(), kFactorId, c.type, "");
        ASSERT_EQ(validator->Validate(), c.waiting);
        // The script is keyed by reference, so it can be set only after the first Validate has
        // obtained one.
        server_->setApprovalScript(lastIssued().reference, {c.word});
        // Given for one answer only: poll 1 gets the 404, and polls 2 to 15 get the case's word.
        server_->setEndpointAnswer(
            Endpoint::PushPoll,
            jsonAnswer(404, R"({"status":"not_found","message":"reference not found"})"), 1);

        const std::int64_t started = steadyNow();
        std::vector<qvtest::LogLine> firstPoll;
        for (int poll = 1; poll <= 15; ++poll) {
            SCOPED_TRACE(poll);
            // Only the first poll meets the 404, so only its log is captured for the check after
            // the loop.
            if (poll == 1) {
                firstPoll = loggedLines([&] { EXPECT_EQ(pollOnHeldClock(*validator), c.waiting); });
            } else {
                EXPECT_EQ(pollOnHeldClock(*validator), c.waiting);
            }
            EXPECT_EQ(validator->GetStep(), nc::Validator::WaitingForAccept);
        }
        EXPECT_TRUE(hasLine(firstPoll, "ERROR", "Unable to check if notification was accepted: 1375"));
        // Fifteen polls of three seconds each make 45 seconds. The count of 15 waits also shows
        // that the first Validate, which sent the request, did not wait.
        EXPECT_EQ(steadyNow() - started, 45 * SECOND);
        EXPECT_EQ(validator->waits(), 15);

        // A sixteenth poll would wait again; the clock is moved on to end such a wait.
        auto last = std::async(std::launch::async, [&] { return validator->Validate(); });
        EXPECT_TRUE(eventually([&] { return isReady(last) || validator->waits() > 15; }));
        // Without this push a wait that did begin would never end on the held clock, and get()
        // below would block the test.
        if (!isReady(last)) qvsim::advanceSteadyClock(3 * SECOND);
        expectThrows<nc::AbortLoginException>(
            [&] { last.get(); }, std::string(kFailPrefix) + "Push notification timed out.", 1426);
        // The refused poll is among the fifteen. The call that times out sends no request of its
        // own, so the limit is checked before asking the server.
        EXPECT_EQ(requestsTo(Endpoint::PushPoll).size(), 15u);
    }
}

TEST_F(PushValidatorTest, TheServersWordDecidesTheOutcome)
{
    installRecordingRequests();
    // WRONG ends the login just as DENIED does, unlike an unknown word, which keeps the validator
    // polling. Both throw FailLoginException, while EXPIRED and FAILED throw AbortLoginException.
    // The text and code of the done row are not used.
    const struct {
        const char* word;
        const char* kind;  // "done", "fail", "abort"
        int code;
        const char* text;
    } cases[] = {
        {"ACCEPTED", "done", 0, ""},
        {"DENIED", "fail", 1433, "Push notification was rejected or invalid."},
        {"WRONG", "fail", 1433, "Push notification was rejected or invalid."},
        {"EXPIRED", "abort", 1426, "Push notification timed out."},
        {"FAILED", "abort", 1438, "Push notification was invalid or failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto validator = validatorFor("push_accept");
        ASSERT_EQ(validator->Validate(), nc::Validator::Waiting);
        // The status is success in every case, so the message word alone makes the difference. For
        // DENIED the body reads {"status":"success","message":"DENIED"}.
        server_->setEndpointAnswer(
            Endpoint::PushPoll,
            jsonAnswer(200, std::string(R"({"status":"success","message":")") + c.word + "\"}"),
            1);
        // A decided answer returns at once: the steady clock is not held here, and a wait would
        // still show as the step staying put.
        EXPECT_EQ(validator->Validate(), nc::Validator::Ready);
        EXPECT_EQ(validator->GetStep(), nc::Validator::CheckAcceptFinished);
        const std::string kind = c.kind;
        if (kind == "done") {
            EXPECT_EQ(validator->Validate(), nc::Validator::Done);
        } else if (kind == "fail") {
            expectThrows<nc::FailLoginException>([&] { validator->Validate(); },
                                                 std::string(kFailPrefix) + c.text, c.code);
        } else {
            expectThrows<nc::AbortLoginException>([&] { validator->Validate(); },
                                                  std::string(kFailPrefix) + c.text, c.code);
        }
    }
}

TEST_F(PushValidatorTest, ADecidedAnswerDoesNotWaitOnTheHeldClock)
{
    installRecordingRequests();
    qvsim::setSteadyClock(1000 * SECOND);
    const auto validator = validatorFor("push_accept");
    ASSERT_EQ(validator->Validate(), nc::Validator::Waiting);
    // The clock stands still: a wait here would never end.
    EXPECT_EQ(validator->Validate(), nc::Validator::Ready);
    EXPECT_EQ(validator->Validate(), nc::Validator::Done);
}

TEST_F(PushValidatorTest, PollsTimingOutAtTheTransport)
{
    installRecordingRequests({{"request_timeout", 1}});
    // Carries PENDING so that an answer accepted despite its delay would leave the validator
    // waiting, not throwing. The delay has to stay longer than the request timeout set above.
    qvtestserver::Answer late = jsonAnswer(200, R"({"status":"success","message":"PENDING"})");
    late.delay = std::chrono::milliseconds(2500);

    const auto link = validatorFor("push_accept_link", "email_link");
    ASSERT_EQ(link->Validate(), nc::Validator::Waiting);
    server_->setEndpointAnswer(Endpoint::LinkPoll, late, 1);
    // A link poll that times out at the transport is reported with 1426, the code also used for an
    // expired approval. The same event on a push poll below is a connection problem with 1337.
    expectThrows<nc::AbortLoginException>([&] { link->Validate(); },
                                          std::string(kFailPrefix) + "Link to accept timed out.",
                                          1426);

    const auto push = validatorFor("push_accept");
    ASSERT_EQ(push->Validate(), nc::Validator::Waiting);
    server_->setEndpointAnswer(Endpoint::PushPoll, late, 1);
    expectThrows<nc::AbortLoginException>([&] { push->Validate(); },
                                          std::string(kFailPrefix) + "Connection problem.", 1337);
}

TEST_F(PushValidatorTest, AServerGoneBetweenRequestAndPoll)
{
    installRecordingRequests();
    const auto push = validatorFor("push_accept");
    ASSERT_EQ(push->Validate(), nc::Validator::Waiting);
    // Has to come after the first Validate, which needs the server to accept the request. From
    // here on server_ is null and must not be used.
    server_.reset();
    expectThrows<nc::AbortLoginException>([&] { push->Validate(); },
                                          std::string(kFailPrefix) + "Connection problem.", 1327);
    // A request that cannot reach the server keeps the connectivity code.
    const auto second = validatorFor("push_accept");
    expectThrows<nc::AbortLoginException>(
        [&] { second->Validate(); },
        std::string(kFailPrefix) +
            "QV_HTTP_CANNOT_CONNECT: Failed to send push to accept notification.",
        1327);
}

TEST_F(PushValidatorTest, RefusedRequestsNameTheirKind)
{
    installRecordingRequests();
    // Drops the recording script installed just before, so lastIssued and issuedCount learn
    // nothing from the requests below.
    server_->clearEndpointScripts();
    const struct {
        const char* type;
        const char* tokenType;
        const char* text;
    } cases[] = {
        {"push_accept", "", "Failed to send push to accept notification."},
        {"push_accept_biometric", "fingerprint", "Failed to send push to accept notification."},
        {"push_accept_symbol", "", "Failed to send symbol to accept notification."},
        {"push_accept_link", "email_link", "Failed to send link to accept notification."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        server_->setEndpointAnswer(
            Endpoint::PushRequest,
            jsonAnswer(404, R"({"status":"not_found","message":"User not found"})"), 1);
        const auto validator = validatorFor(c.type, c.tokenType);
        // The expected exception is caught inside the logged call, so it does not escape before
        // the lines are collected.
        const auto lines = loggedLines([&] {
            expectThrows<nc::AbortLoginException>(
                [&] { validator->Validate(); },
                std::string(kFailPrefix) + "QV_AUTH_STATUS_NOT_FOUND: " + c.text, 1425);
        });
        // The log keeps the original 1375 while the exception carries 1425, so both numbers are
        // checked.
        EXPECT_TRUE(hasLine(lines, "DEBUG",
                            "Error '1375' it's standarized to 1425(QV_VALIDATION_INTERNAL_ERROR)."));
        // A refused request leaves the step where it was, not at WaitingForAccept.
        EXPECT_EQ(validator->GetStep(), nc::Validator::Initial);
    }

    // Constructing the validator with an unsupported type is accepted; the refusal comes only from
    // Validate.
    nc::AcceptableValidator sms(makeAlice(), kFactorId, "sms", "");
    expectThrows<nc::AbortLoginException>(
        [&] { sms.Validate(); },
        std::string(kFailPrefix) + "Only push to accept, symbol to accept, biometric to accept "
                                   "and link to accept are supported.",
        1425);
}

TEST_F(PushValidatorTest, AMissingLocalAddressIsLoggedAndTheRequestStillSent)
{
    installRecordingRequests();
    // Must be in place before Validate, which looks up the address while building the request.
    qvsim::injectFailure("GetAdaptersAddresses", ERROR_NOT_ENOUGH_MEMORY);
    const auto validator = validatorFor("push_accept");
    const auto lines = loggedLines([&] { EXPECT_EQ(validator->Validate(), nc::Validator::Waiting); });
    EXPECT_TRUE(hasLine(lines, "ERROR", "Unable to retrieve local IP: 4104"));
    const auto requests = requestsTo(Endpoint::PushRequest);
    ASSERT_EQ(requests.size(), 1u);
    // The field is still present but empty, the same value the link kind sends.
    EXPECT_EQ(bodyOf(requests[0])["push_accept_details"]["enduser_ip"], "");
}

}  // namespace
