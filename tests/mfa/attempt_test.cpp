// The logon attempt of the multi-factor tile: Connect's freshness check and its status texts,
// GetSerialization's answers (signed in, aborted, timed out), and what a failed packing leaves
// behind. Through the test tile and LogonUI's tile driver, with the simulated LSA giving the
// Negotiate package.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "com/provider_clsid.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "tests/mfa/layout_screens.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;

const nc::Capability kPhone = capability("s1", "+15551234567", "sms");

// LogonUI's status sink of one Connect: records the texts, answers QueryContinue, and refuses
// texts from the n-th one on when the test says so.
class StatusSink final : public IQueryContinueWithStatus {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT QueryContinue() override { return cancelled ? S_FALSE : S_OK; }
    HRESULT SetStatusMessage(LPCWSTR psz) override
    {
        texts.push_back(qvlogonui::shownText(CPFT_SMALL_TEXT, psz));
        return refuseFrom != 0 && texts.size() >= refuseFrom ? refusal : S_OK;
    }

    bool cancelled = false;
    std::size_t refuseFrom = 0;  // 0: every text is shown
    HRESULT refusal = E_FAIL;
    std::vector<std::string> texts;
};

class MfaAttempt : public MfaLayoutTest {
protected:
    // A tile for `user`, selected and laid out.
    void selectTile(std::shared_ptr<kestrov::User> user,
                    const nlohmann::json& keys = nlohmann::json::object())
    {
        installWithProvider(keys);
        makeTile(std::move(user));
        selectAndLoad();
    }

    static bool startsWith(const std::optional<std::string>& text, const std::string& head)
    {
        return text && text->rfind(head, 0) == 0;
    }
};

TEST_F(MfaAttempt, NullArgumentsAreRefusedWithoutSideEffects)
{
    selectTile(aliceWith(kAskForSecondFactor, {kPhone}));
    const std::size_t before = apiRequests();

    EXPECT_EQ(driver().connect(nullptr), E_INVALIDARG);
    EXPECT_EQ(driver().getSerializationWithoutOutPointer(), E_INVALIDARG);
    EXPECT_EQ(apiRequests(), before);
}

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
    EXPECT_TRUE(status.texts.empty());
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Out of time limit. Login attempt will be reset"));

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_TRUE(startsWith(answer.statusText, "The login attempt timed out.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_EQ(apiRequests(), before);
}

TEST_F(MfaAttempt, PasswordOnlyPacksTheUsersPasswordForNegotiate)
{
    auto user = aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass);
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

TEST_P(MfaAbortedAttempt, AnEmptyPasswordAbortsTheAttemptAndRestartsTheTile)
{
    const std::string version = GetParam();
    selectTile(aliceWith(kAskForSecondFactor, {kPhone}), {{"version", version}});
    StatusSink status;
    ASSERT_EQ(driver().connect(&status), S_OK);
    EXPECT_EQ(status.texts, std::vector<std::string>{"Connecting..."});
    const std::size_t reportsBefore = requestsTo(qvtestidp::Endpoint::Authenticated);

    StderrCapture capture;
    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_TRUE(startsWith(answer.statusText,
                           "Sorry, your password is required to complete login.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    // Restarted: the validator went with the reset.
    EXPECT_EQ(tile().validator, nullptr);
    if (version == "v2") {
        EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore + 1);
    } else {
        EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore);
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "API v2 is required in order to notify login result to IdP."));
    }
}

INSTANTIATE_TEST_SUITE_P(ApiVersions, MfaAbortedAttempt, ::testing::Values("v1", "v2"));

// Push approval against the test identity server: alice's phone answers the first poll.
class MfaPushAttempt : public MfaAttempt {
protected:
    void selectPushTile()
    {
        alice_.factors.push_back(
            R"({"id":"p1","value":"Demo phone","capabilities":["push_accept"]})");
        auto user = aliceWith(kAskForSecondFactor, {kPush});
        user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
        selectTile(user, {{"version", "v2"}});
    }

    const nc::Capability kPush = capability("p1", "Demo phone", "push_accept");
    const std::string kApprove = "\U0001F4F1 Please approve the login notification on Demo phone";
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

TEST_F(MfaPushAttempt, ACancelEndsTheAttemptAndTellsTheServer)
{
    selectPushTile();
    StatusSink status;
    status.cancelled = true;
    EXPECT_EQ(driver().connect(&status), S_OK);
    const std::size_t reportsBefore = requestsTo(qvtestidp::Endpoint::Authenticated);

    const qvlogonui::SerializationAnswer answer = driver().getSerialization();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_ERROR);
    EXPECT_TRUE(startsWith(answer.statusText, "The login was cancelled.\r\n"))
        << answer.statusText.value_or("(none)");
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore + 1);
}

TEST_F(MfaPushAttempt, ARefusedStatusTextIsReturnedAsItsFailureNotAsASuccessCode)
{
    selectPushTile();
    StderrCapture capture;
    StatusSink status;
    status.refuseFrom = 3;  // the text after the request
    status.refusal = E_ACCESSDENIED;
    EXPECT_EQ(driver().connect(&status), E_ACCESSDENIED);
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

}  // namespace
}  // namespace qvtest::mfa
