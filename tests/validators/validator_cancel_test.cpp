// Cancelling an attempt from another thread while its validator waits between two polls: the
// thread that shows the cancellable status sets the flag, the validating thread sees it. And while
// any validator waits for the server's answer to its request, through either HTTP client: the
// request is given up at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "oath/oath.h"
#include "platform/sim/machine.h"
#include "platform/sim/wininet.h"
#include "runtime/exceptions.h"
#include "tests/validators/validator_machine.h"
#include "validators/validator_factory.h"

namespace {

using qvtest::eventually;
using qvtest::isReady;
using qvtest::SECOND;
using qvtest::validators::kFactorId;
using qvtest::validators::kPasscode;
using qvtest::validators::kPin;
using qvtest::validators::kYubikeyCode;
using qvtest::validators::secure;
using qvtest::validators::ValidatorMachineTest;
using qvtestidp::Endpoint;

constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* kAlicePassword = "Winter-Pass-2025!";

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

// One request of a second factor, held at the server until the test lets it answer: a Cancel
// from another thread ends the validator's wait at once, with the cancellation, through the
// asynchronous client and through the WinINet client alike, and the validator sends nothing more
// (the phone is never polled, the second security answer never sent). Every kind of second factor
// that asks the server: the push's start, the sending of a code, the check of a sent code, of an
// authenticator's code (at the server, or with its seed fetched), of a PIN, a YubiKey code and
// the security answers.
struct HeldRequestCase {
    const char* name;
    const char* type;
    const char* tokenType;
    Endpoint held;
    // Brings a new or reset validator to the step whose request the server holds.
    std::function<void(nc::Validator&)> prepare;
    int answer;  // what that step answers once the server does
    nlohmann::json keys = nlohmann::json::object();
};
void PrintTo(const HeldRequestCase& c, std::ostream* os) { *os << c.name; }

// alice's authenticator code for the time step the machine's clock stands in.
std::string authenticatorCode()
{
    nc::SecureBuffer code;
    const auto step = static_cast<std::uint64_t>(qvsim::systemTime() / 10'000'000 / 30);
    EXPECT_EQ(nc::oath::GenerateOTP(kSeed, 6, step, &code), 0);
    return std::string(code.view());
}

void typed(nc::Validator& validator, const std::string& code) { validator.SetOTP(secure(code)); }

std::vector<HeldRequestCase> heldRequestCases()
{
    const auto nothing = [](nc::Validator&) {};
    const auto sentCode = [](nc::Validator& validator) {
        ASSERT_EQ(validator.Validate(), nc::Validator::InputRequired);
        typed(validator, kPasscode);
    };
    const auto authenticator = [](nc::Validator& validator) {
        validator.SetPassword(secure(kAlicePassword));
        typed(validator, authenticatorCode());
    };
    const auto answers = [](nc::Validator& validator) {
        ASSERT_EQ(validator.Validate(), nc::Validator::InputRequired);
        validator.SetQuestions({secure("q1"), secure("q2")});
        validator.SetAnswers({secure("blue"), secure("rex")});
    };
    return {
        {"PushStart", "push_accept", "", Endpoint::PushRequest, nothing, nc::Validator::Waiting},
        {"CodeSentBySms", "sms", "", Endpoint::DeliverPasscode, nothing,
         nc::Validator::InputRequired},
        {"CodeSentByEmail", "email", "", Endpoint::DeliverPasscode, nothing,
         nc::Validator::InputRequired},
        {"CodeSentByCall", "call", "", Endpoint::DeliverPasscode, nothing,
         nc::Validator::InputRequired},
        {"SmsCodeChecked", "sms", "", Endpoint::ValidatePasscode, sentCode, nc::Validator::Done},
        {"AuthenticatorCodeChecked", "oath", "totp", Endpoint::ValidateOath, authenticator,
         nc::Validator::Done, {{"store_seeds", false}}},
        {"AuthenticatorCodeWithItsSeedFetched", "oath", "totp", Endpoint::RetrieveSeed,
         authenticator, nc::Validator::Done, {{"store_seeds", true}}},
        {"Pin", "pin", "", Endpoint::ValidatePin,
         [](nc::Validator& validator) { typed(validator, kPin); }, nc::Validator::Done},
        {"YubiKeyCode", "yubikey", "", Endpoint::ValidateYubikey,
         [](nc::Validator& validator) { typed(validator, kYubikeyCode); }, nc::Validator::Done},
        {"SecurityAnswers", "kbq", "", Endpoint::ValidateKba, answers, nc::Validator::Done},
    };
}

class ValidatorCancelWhileTheServerAnswers
    : public ValidatorMachineTest,
      public ::testing::WithParamInterface<std::tuple<HeldRequestCase, bool>> {};

TEST_P(ValidatorCancelWhileTheServerAnswers, ACancelGivesTheRequestUpAtOnce)
{
    const auto& [c, legacy] = GetParam();
    alice_.password = kAlicePassword;
    alice_.oath[kFactorId] = {kSeed, "totp", 30, 0, 1, 6};
    alice_.allowPasscodeReuse = true;  // the code of the cancelled check serves again after Reset
    // The WinINet client trusts what the stand-in's trust anchors hold, not the configured CA.
    qvsim::setWinInetCaFile(qvtest::TestPki::shared().ca().certPath);
    nlohmann::json keys = c.keys;
    keys["legacy_http_communication"] = legacy;
    install(keys);
    ASSERT_TRUE(nc::getEnvironment().authenticator->IsOnline());
    const auto validator =
        nc::GetValidatorForCapability(makeAlice(), kFactorId, c.type, c.tokenType);
    c.prepare(*validator);
    if (HasFatalFailure()) return;

    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    const auto reached = std::make_shared<std::atomic<int>>(0);
    server_->setEndpointScript(
        c.held,
        [released, reached](const qvtestidp::Exchange& exchange) {
            reached->fetch_add(1);
            released.wait();
            return exchange.normalAnswer();
        },
        1);
    const std::size_t before = server_->requests().size();
    auto validating = std::async(std::launch::async, [&] {
        try {
            validator->Validate();
        } catch (const nc::AbortLoginException& e) {
            return std::pair{e.getCode(), std::string(e.what())};
        } catch (const std::exception& e) {
            return std::pair{-1, std::string(e.what())};
        }
        return std::pair{0, std::string()};
    });
    if (!eventually([&] { return reached->load() == 1; })) {
        release.set_value();
        FAIL() << "the request never reached the server";
    }
    std::thread status([&] { validator->Cancel(); });
    status.join();
    const bool givenUp = validating.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(givenUp) << "the validator waits for the server's answer";
    const auto [code, text] = validating.get();
    EXPECT_EQ(code, 1436) << text;
    EXPECT_TRUE(text.ends_with("The login was cancelled.")) << text;
    EXPECT_TRUE(validator->HasCancelled());
    // The held request was the only one: a cancelled attempt starts nothing more. (The server
    // records the held request once its script has answered.)
    ASSERT_TRUE(server_->waitForRequests(before + 1, qvtest::MUST_HAPPEN_WITHIN));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().endpoint, c.held);

    // The token is the attempt's: after a Reset the same validator's requests run again.
    validator->Reset();
    c.prepare(*validator);
    if (HasFatalFailure()) return;
    const std::size_t held = requestsTo(c.held).size();
    EXPECT_EQ(validator->Validate(), c.answer);
    EXPECT_GT(requestsTo(c.held).size(), held);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ValidatorCancelWhileTheServerAnswers,
    ::testing::Combine(::testing::ValuesIn(heldRequestCases()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HeldRequestCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "WinINet" : "Asynchronous");
    });

}  // namespace
