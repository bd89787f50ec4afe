// Cancelling an attempt from another thread while its validator waits between two polls: the
// thread that shows the cancellable status sets the flag, the validating thread sees it. And while
// the validator waits for the server's answer to its request, through either HTTP client: the
// request is given up at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/sim/wininet.h"
#include "runtime/exceptions.h"
#include "tests/validators/validator_machine.h"
#include "validators/validator_factory.h"

namespace {

using qvtest::eventually;
using qvtest::isReady;
using qvtest::SECOND;
using qvtest::validators::kFactorId;
using qvtest::validators::ValidatorMachineTest;
using qvtestidp::Endpoint;

class ValidatorCancelTest : public ValidatorMachineTest {};

TEST_F(ValidatorCancelTest, CancelWhileAPollWaitsIsSeenByTheValidatingThread)
{
    alice_.approvalScript = {"PENDING"};
    install();
    ASSERT_TRUE(nc::getEnvironment().authenticator->IsOnline());
    qvsim::setSteadyClock(1000 * SECOND);

    const auto validator = nc::GetValidatorForCapability(makeAlice(), kFactorId, "push_accept", "");
    ASSERT_EQ(validator->Validate(), nc::Validator::Waiting);

    // The validating thread polls, sees the answer still open and waits on the held clock; the
    // cancel comes from another thread meanwhile. After the wait the validating thread reads the
    // flag, as the tile's loop does.
    auto validating = std::async(std::launch::async, [&] {
        const int result = validator->Validate();
        return std::pair{result, validator->HasCancelled()};
    });
    // Once the poll's answer is over, the validating thread reads it and waits on the held
    // clock (a cancel during the request itself gives the request up instead).
    ASSERT_TRUE(eventually([&] {
        const auto polls = requestsTo(Endpoint::PushPoll);
        return polls.size() == 1 && polls.front().timeSpent.has_value();
    }));
    std::this_thread::sleep_for(qvtest::REACTION_TIME);
    std::thread status([&] {
        validator->Cancel();
        EXPECT_TRUE(validator->HasCancelled());
    });
    status.join();
    ASSERT_TRUE(qvtest::advanceSteadyClockUntil([&] { return isReady(validating); }, SECOND, 10));
    const auto [result, cancelled] = validating.get();
    EXPECT_EQ(result, nc::Validator::Waiting);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(validator->GetErrorCode(), 1436);
}

// The push's start request, held at the server until the test lets it answer: a Cancel from
// another thread ends the validator's wait at once, with the cancellation, through the
// asynchronous client and through the WinINet client alike; the phone is never polled.
class ValidatorCancelWhileTheServerAnswers : public ValidatorMachineTest,
                                             public ::testing::WithParamInterface<bool> {};

TEST_P(ValidatorCancelWhileTheServerAnswers, ACancelGivesThePushStartUpAtOnce)
{
    // The WinINet client trusts what the stand-in's trust anchors hold, not the configured CA.
    qvsim::setWinInetCaFile(qvtest::TestPki::shared().ca().certPath);
    install({{"legacy_http_communication", GetParam()}});
    ASSERT_TRUE(nc::getEnvironment().authenticator->IsOnline());
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    const auto reached = std::make_shared<std::atomic<int>>(0);
    server_->setEndpointScript(
        Endpoint::PushRequest,
        [released, reached](const qvtestidp::Exchange& exchange) {
            reached->fetch_add(1);
            released.wait();
            return exchange.normalAnswer();
        },
        1);

    const auto validator = nc::GetValidatorForCapability(makeAlice(), kFactorId, "push_accept", "");
    auto validating = std::async(std::launch::async, [&] {
        try {
            validator->Validate();
        } catch (const nc::AbortLoginException& e) {
            return e.getCode();
        }
        return 0;
    });
    if (!eventually([&] { return reached->load() == 1; })) {
        release.set_value();
        FAIL() << "the push's start never reached the server";
    }
    std::thread status([&] { validator->Cancel(); });
    status.join();
    const bool givenUp = validating.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(givenUp) << "the validator waits for the server's answer";
    EXPECT_EQ(validating.get(), 1436);
    EXPECT_TRUE(validator->HasCancelled());
    EXPECT_TRUE(requestsTo(Endpoint::PushPoll).empty());

    // The token is the attempt's: after a Reset the same validator's requests run again.
    validator->Reset();
    EXPECT_EQ(validator->Validate(), nc::Validator::Waiting);
}

INSTANTIATE_TEST_SUITE_P(Clients, ValidatorCancelWhileTheServerAnswers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WinINet" : "Asynchronous");
                         });

}  // namespace
