// A provider whose smart-card manager cannot be made (the program links a maker that throws on
// demand, failing_manager_maker.h): the gate logs why, accepts the scenario without a manager,
// and tries again at the next call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "tests/provider/failing_manager_maker.h"
#include "tests/provider/provider_gate_fixture.h"

namespace {

using qvtest::LogLine;

// Makes the creation of the smart-card manager throw in three ways and follows SetUsageScenario
// through the failure and the retry. Each case installs its fault, calls a new provider, compares
// the log, then clears the fault and calls again. The fault and the log level outlive a single
// provider, so the fixture resets both. This line is searched for as a whole and must match the
// logged text exactly.
const LogLine kUnavailable{"WARN", "Unable to start smart card manager, smart card login will not "
                                   "be avaiable: "};

class ManagerFailure : public qvtest::ProviderGateTest {
protected:
    void SetUp() override
    {
        ProviderGateTest::SetUp();
        installConfigurationWith(R"(, "smartcard_authentication_enabled": true)");
        // The reason for a failure is logged at TRACE, so a higher threshold would hide it; the
        // previous level is kept for TearDown.
        level_ = nc::logging::exchangeLevel(nc::logging::TRACE);
    }
    void TearDown() override
    {
        // Needed although the test clears the fault itself: a failed ASSERT returns before that
        // point and would leave the maker throwing for later tests.
        qvtest::setManagerMakerFault({});
        nc::logging::exchangeLevel(level_);
        ProviderGateTest::TearDown();
    }

private:
    int level_ = 0;
};

struct FaultCase {
    const char* name;
    std::function<void()> fault;
    // Empty when the thrown value carries no message, as with the int 42; otherwise the first
    // entry is compared.
    std::vector<LogLine> lines;  // in order, before the WARN line
};

TEST_F(ManagerFailure, FailedCreationIsLoggedAndTheScenarioStillAccepted)
{
    const FaultCase cases[] = {
        {"standard exception", [] { throw std::runtime_error("no smart-card service"); },
         {{"TRACE", "Unable to start smart card manager: no smart-card service"}}},
        {"program exception", [] { throw nc::NotFound("reader list"); },
         {{"TRACE", "Unable to start smart card manager: reader list: Item not found"}}},
        {"anything else", [] { throw 42; }, {}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::setManagerMakerFault(c.fault);
        kestrov::Provider* provider = create();
        HRESULT result = E_FAIL;
        const auto lines = qvtest::unindented(
            qvtest::logged([&] { result = provider->SetUsageScenario(CPUS_LOGON, 0); }));
        EXPECT_EQ(result, S_OK);
        EXPECT_EQ(provider->usageScenario(), CPUS_LOGON);
        EXPECT_EQ(provider->smartCardManager(), nullptr);

        const auto warned = std::find(lines.begin(), lines.end(), kUnavailable);
        ASSERT_NE(warned, lines.end());
        // The colon in the prefix keeps the WARN line out, since that one continues with a comma
        // after "manager".
        const auto traced = std::find_if(lines.begin(), lines.end(), [](const LogLine& line) {
            return line.text.starts_with("Unable to start smart card manager: ");
        });
        if (c.lines.empty()) {
            EXPECT_EQ(traced, lines.end());
        } else {
            ASSERT_NE(traced, lines.end());
            EXPECT_EQ(*traced, c.lines.front());
            EXPECT_LT(traced, warned);
        }

        // The next call tries again and keeps what it made.
        qvtest::setManagerMakerFault({});
        // The counter runs on across cases, so only differences count: from n, the unlock call
        // makes it n + 1, and the logon call leaves it there because the manager now exists.
        const int calls = qvtest::managerMakerCalls();
        EXPECT_EQ(provider->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0), S_OK);
        EXPECT_EQ(qvtest::managerMakerCalls(), calls + 1);
        EXPECT_NE(provider->smartCardManager(), nullptr);
        EXPECT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        EXPECT_EQ(qvtest::managerMakerCalls(), calls + 1);
        provider->Release();
    }
}

}  // namespace
