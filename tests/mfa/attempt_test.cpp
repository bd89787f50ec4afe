// The logon attempt of the multi-factor tile: Connect's freshness check, GetSerialization's
// answers (signed in, aborted, timed out), and what a failed packing leaves behind. Through the test tile and LogonUI's tile driver, with the simulated LSA giving the
// Negotiate package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/provider_clsid.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "tests/mfa/attempt_fixture.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;

// The one second factor offered in these tests, a phone reached by SMS; the password-only tests
// pass an empty list instead.
const nc::Capability kPhone = capability("s1", "+15551234567", "sms");

// Each call is made with its required pointer missing. The refusal has to come before any work, so
// the request count must stay where the selection left it.
TEST_F(MfaAttempt, NullArgumentsAreRefusedWithoutSideEffects)
{
    selectTile(aliceWith(kAskForSecondFactor, {kPhone}));
    // Read after the selection, so that requests made while the tile was being selected do not
    // count against the two calls.
    const std::size_t before = apiRequests();

    EXPECT_EQ(driver().connect(nullptr), E_INVALIDARG);
    EXPECT_EQ(driver().getSerializationWithoutOutPointer(), E_INVALIDARG);
    EXPECT_EQ(apiRequests(), before);
}

// Connect notices the expiry yet still returns S_OK; the user learns of the time-out from the
// answer of GetSerialization, which therefore has to follow on the same tile.
TEST_F(MfaAttempt, AStaleStatusEndsTheAttemptWithTheTimeOutAndNoServerReport)
{
    auto user = aliceWith(kAskForSecondFactor, {kPhone});
    selectTile(user);
    // The status expires while the user types: its expiry is the second it was made in.
    user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(kAskForSecondFactor, {kPhone}, "",
                                                            nc::LoginFlow::kCapabilities, 0,
                                                            false));
    const std::size_t before = apiRequests();

    StderrCapture capture;
    StatusSink status;
    EXPECT_EQ(driver().connect(&status), S_OK);
    // Not even "Connecting..." appears, unlike in the attempts below that start normally.
    EXPECT_TRUE(status.texts.empty());
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Out of time limit. Login attempt will be reset"));

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    // Only the beginning is compared, which leaves open what follows the line break; value_or
    // keeps the failure message printable when there is no text.
    EXPECT_TRUE(startsWith(answer.statusText, "The login attempt timed out.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    // The count spans both calls, so neither Connect nor the timed-out answer may contact the
    // server.
    EXPECT_EQ(apiRequests(), before);
}

TEST_F(MfaAttempt, PasswordOnlyPacksTheUsersPasswordForNegotiate)
{
    auto user = aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass);
    // The length counts UTF-16 units without the terminator: 7 for Correct, 5 for Horse, 2 hyphens
    // and 1 digit make 15.
    user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
    selectTile(user);
    const std::size_t before = apiRequests();

    StderrCapture capture;
    StatusSink status;
    EXPECT_EQ(driver().connect(&status), S_OK);
    EXPECT_EQ(status.texts, std::vector<std::string>{"Connecting..."});
    EXPECT_TRUE(has(lines(capture), "INFO",
                    "(Credential - Id=" + tile().getId() + ") - Login attempt started: user 'alice'"));
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Credential does not have second factor, continue with empty validator"));

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_SUCCESS);
    EXPECT_FALSE(answer.statusText.has_value());
    // Fatal, because the checks that follow describe the block and mean nothing without one.
    ASSERT_TRUE(answer.blockHandedOut);
    EXPECT_EQ(answer.block.size(), answer.size);
    EXPECT_EQ(answer.package, qvsim::negotiatePackageId());
    EXPECT_TRUE(answer.providerClsid == kestrov::GetProviderClsid());
    EXPECT_TRUE(tile().isValidated());
    EXPECT_EQ(apiRequests(), before);
}

TEST_F(MfaAttempt, AFailedPackageLookupLeavesNoSerializationBehind)
{
    auto user = aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass);
    user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
    selectTile(user);

    StatusSink status;
    ASSERT_EQ(driver().connect(&status), S_OK);
    // Injected only after Connect has passed, so that the failure strikes while GetSerialization
    // is building its answer.
    qvsim::injectFailure("LsaLookupAuthenticationPackage", 0xC00000FEu);
    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_TRUE(FAILED(answer.result));
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_EQ(answer.size, 0u);
    // The fixture's end checks find no CoTaskMem block left.
}

// The server hears of an aborted attempt from API version "v2" on.
class MfaAbortedAttempt : public MfaAttempt,
                          public ::testing::WithParamInterface<const char*> {};

// The test gives the user no password. Connect still succeeds, and the abort comes from
// GetSerialization.
TEST_P(MfaAbortedAttempt, AnEmptyPasswordAbortsTheAttemptAndRestartsTheTile)
{
    // Held as a std::string because comparing the const char* parameter with "v2" below would
    // compare addresses, not characters.
    const std::string version = GetParam();
    selectTile(aliceWith(kAskForSecondFactor, {kPhone}), {{"version", version}});
    StatusSink status;
    ASSERT_EQ(driver().connect(&status), S_OK);
    EXPECT_EQ(status.texts, std::vector<std::string>{"Connecting..."});
    // Counted after Connect, so that the difference below is what GetSerialization alone reported.
    const std::size_t reportsBefore = requestsTo(qvtestidp::Endpoint::Authenticated);

    StderrCapture capture;
    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    // The call itself succeeds; the abort is carried by the response, the icon and the text.
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_TRUE(startsWith(answer.statusText,
                           "Sorry, your password is required to complete login.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    // Restarted: the validator went with the reset.
    EXPECT_EQ(tile().validator(), nullptr);
    // The exact difference also catches a report sent twice. Under v1 the count stays put and a
    // debug line gives the reason.
    if (version == "v2") {
        EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore + 1);
    } else {
        EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore);
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "API v2 is required in order to notify login result to IdP."));
    }
}

INSTANTIATE_TEST_SUITE_P(ApiVersions, MfaAbortedAttempt, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace qvtest::mfa
