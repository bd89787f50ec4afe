// Dialogs of the simulated WebAuthn service held open while the caller's thread blocks in
// WebAuthNAuthenticatorGetAssertion: released by the test, cancelled through the API from another
// thread, timed out on the held steady clock, ended by a reset.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "platform/sim/machine.h"
#include "platform/sim/webauthn.h"
#include "tests/platform/webauthn_client.h"
#include "tests/support/steady_clock_driver.h"

namespace {

using qvsim::WebAuthnOutcome;
using qvtest::AssertionRequest;
constexpr std::int64_t MILLISECOND = 1'000'000;

// One get-assertion on a thread of its own.
struct Call {
    AssertionRequest request;
    PWEBAUTHN_ASSERTION assertion = nullptr;
    std::future<HRESULT> result;
};

class HeldWebAuthnDialog : public qvtest::HeldSteadyClockTest {
protected:
    void SetUp() override
    {
        qvtest::HeldSteadyClockTest::SetUp();
        ASSERT_NE(library_.handle, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::heldWebAuthnDialogs(), 0u);
        EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u);
        EXPECT_TRUE(qvsim::webAuthnFreeFaults().empty());
        qvtest::HeldSteadyClockTest::TearDown();
    }

    // Starts a call whose dialog is held open and waits until it is.
    std::unique_ptr<Call> startHeld(AssertionRequest request = {})
    {
        const std::size_t before = qvsim::heldWebAuthnDialogs();
        qvsim::scriptWebAuthnOutcomes({WebAuthnOutcome::heldOpen()});
        auto call = std::make_unique<Call>();
        call->request = std::move(request);
        Call* raw = call.get();
        call->result = std::async(std::launch::async, [this, raw] { return raw->request.send(library_, raw->assertion); });
        EXPECT_TRUE(qvsim::waitForHeldWebAuthnDialogs(before + 1));
        return call;
    }

    static bool stillOpen(Call& call)
    {
        return !qvtest::eventually([&] { return qvtest::isReady(call.result); }, qvtest::REACTION_TIME);
    }

    qvtest::WebAuthnLibrary library_;
};

TEST_F(HeldWebAuthnDialog, ReleasedItPlaysTheOutcomeTheTestGives)
{
    auto call = startHeld();
    EXPECT_TRUE(stillOpen(*call));
    qvsim::keys::Assertion made;
    made.credentialId = {0x42};
    made.authenticatorData = std::vector<std::uint8_t>(37, 0x01);
    made.signature = {0x30, 0x00};
    EXPECT_THROW(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::heldOpen()), std::invalid_argument);
    ASSERT_TRUE(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::given(made)));
    ASSERT_EQ(call->result.get(), S_OK);
    ASSERT_NE(call->assertion, nullptr);
    EXPECT_EQ(call->assertion->Credential.cbId, 1u);
    library_.freeAssertion(call->assertion);
    EXPECT_FALSE(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::successWithoutAssertion()));
}

TEST_F(HeldWebAuthnDialog, TwoDialogsAreReleasedOldestFirst)
{
    auto first = startHeld();
    auto second = startHeld();
    EXPECT_EQ(qvsim::heldWebAuthnDialogs(), 2u);
    ASSERT_TRUE(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::returning(NTE_NOT_FOUND)));
    EXPECT_EQ(first->result.get(), NTE_NOT_FOUND);
    EXPECT_TRUE(stillOpen(*second));
    ASSERT_TRUE(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::returning(1223)));
    EXPECT_EQ(second->result.get(), 1223);
}

// The options' time-out runs on the machine's steady clock, held here: only advancing it ends the
// dialog, and a time-out of 0 never does.
TEST_F(HeldWebAuthnDialog, ItTimesOutOnTheSteadyClock)
{
    AssertionRequest request;
    request.options.dwTimeoutMilliseconds = 60'000;
    auto timed = startHeld(request);
    request.options.dwTimeoutMilliseconds = 0;
    auto endless = startHeld(request);

    qvsim::advanceSteadyClock(59'999 * MILLISECOND);
    EXPECT_TRUE(stillOpen(*timed));
    qvsim::advanceSteadyClock(MILLISECOND);
    EXPECT_EQ(timed->result.get(), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(timed->assertion, nullptr);

    qvsim::advanceSteadyClock(24 * 3600 * 1000 * MILLISECOND);
    EXPECT_TRUE(stillOpen(*endless));
    ASSERT_TRUE(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::successWithoutAssertion()));
    EXPECT_EQ(endless->result.get(), S_OK);
    EXPECT_EQ(qvsim::webAuthnGetAssertionCalls()[0].result, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
}

// WebAuthNCancelCurrentOperation, from a thread of its own, ends the dialog of the request that
// carries its cancellation id, and no other.
TEST_F(HeldWebAuthnDialog, TheApiCancelsTheDialogOfItsCancellationId)
{
    GUID mine{0xA, 0xB, 0xC, {1, 2, 3, 4, 5, 6, 7, 8}};
    GUID other{0xA, 0xB, 0xC, {1, 2, 3, 4, 5, 6, 7, 9}};
    AssertionRequest request;
    request.options.pCancellationId = &mine;
    auto cancellable = startHeld(request);
    auto without = startHeld();

    EXPECT_EQ(std::async(std::launch::async, [&] { return library_.cancel(&other); }).get(), NTE_NOT_FOUND);
    EXPECT_EQ(library_.cancel(nullptr), E_INVALIDARG);
    EXPECT_TRUE(stillOpen(*cancellable));
    EXPECT_EQ(std::async(std::launch::async, [&] { return library_.cancel(&mine); }).get(), S_OK);
    EXPECT_EQ(cancellable->result.get(), NTE_USER_CANCELLED);
    EXPECT_EQ(library_.cancel(&mine), NTE_NOT_FOUND);

    EXPECT_TRUE(stillOpen(*without));
    EXPECT_EQ(qvsim::heldWebAuthnDialogs(), 1u);
    ASSERT_TRUE(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::returning(E_FAIL)));
    EXPECT_EQ(without->result.get(), E_FAIL);
}

TEST_F(HeldWebAuthnDialog, AResetEndsItAsCancelled)
{
    auto call = startHeld();
    qvsim::reset();
    EXPECT_EQ(call->result.get(), NTE_USER_CANCELLED);
    // The records of before the reset are gone, and the ended call did not write into the new ones.
    EXPECT_TRUE(qvsim::webAuthnGetAssertionCalls().empty());
}

}  // namespace
