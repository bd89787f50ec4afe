// Cancelling an attempt from another thread while its validator waits between two polls: the
// thread that shows the cancellable status sets the flag, the validating thread sees it.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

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
    ASSERT_TRUE(eventually([&] { return requestsTo(Endpoint::PushPoll).size() == 1; }));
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

}  // namespace
