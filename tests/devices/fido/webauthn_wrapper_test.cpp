// The WebAuthn service wrapper over the machine's "webauthn" library: the version, the request
// as the service receives it, and each way the service's dialog can end.
#include <gtest/gtest.h>

#include <functional>

#include "devices/fido/webauthn_wrapper.h"
#include "platform/sim/webauthn.h"
#include "platform/webauthn.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace qvtest;
using namespace nc::fido;
using webauthnlib::WebAuthNWrapper;

// Scripts how the service's dialog ends, calls get_assertion, and then checks the recorded call,
// the exception or the returned assertion. A request enters in base64 and reaches the service as
// bytes; an assertion comes back as bytes and is returned in base64. The outcome must be scripted
// before each call. The window is a made-up handle value, only passed along and compared.
HWND window() { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5150)); }

// Varies only the user verification and the allowed credential ids, given in base64. The fixed
// parts are found again later: 45000 as the service's timeout in milliseconds, "session-9" in the
// returned assertion.
webauthn::AssertBeginResponse request(std::int32_t userVerification,
                                      const std::vector<std::string>& ids)
{
    std::vector<nc::SecureBuffer> allowed;
    for (const std::string& id : ids) allowed.push_back(secure(id));
    return {secure("ab+/cd=="), "127.0.0.1", userVerification, allowed, secure("session-9"), 45000};
}

class WebAuthnWrapper : public FidoMachineTest {
protected:
    void SetUp() override
    {
        FidoMachineTest::SetUp();
        // The wrapper is one instance for the process, so tests share it and differ only in the
        // state of the simulated service.
        wrapper_ = &WebAuthNWrapper::get_instance();
    }

    const WebAuthNWrapper* wrapper_ = nullptr;
};

TEST_F(WebAuthnWrapper, ReportsTheServicesVersion)
{
    EXPECT_TRUE(wrapper_->available());
    std::uint32_t version = 0;
    const auto lines = unindented(logged([&] { version = wrapper_->get_api_version(); }));
    EXPECT_EQ(version, 4u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"DEBUG", "WebauthN version: 4"}),
              lines.end());
    // The version is asked of the service at each call and not remembered, so the change shows at
    // once.
    qvsim::setWebAuthnApiVersion(0);
    EXPECT_EQ(wrapper_->get_api_version(), 0u);
}

TEST_F(WebAuthnWrapper, TheRequestAsTheServiceReceivesIt)
{
    const webauthn::AssertBeginResponse withIds = request(1, {"AQID", "+/+/AQ=="});
    // This outcome makes get_assertion throw. The exception is caught and ignored, since only the
    // recorded call matters here.
    qvsim::scriptWebAuthnOutcomes({qvsim::WebAuthnOutcome::successWithoutAssertion()});
    caught<nc::Exception>([&] { wrapper_->get_assertion(withIds, window()); });

    const auto calls = qvsim::webAuthnGetAssertionCalls();
    ASSERT_EQ(calls.size(), 1u);
    const qvsim::WebAuthnGetAssertionCall& call = calls[0];
    EXPECT_EQ(call.window, reinterpret_cast<const void*>(window()));
    EXPECT_EQ(call.rpId, "127.0.0.1");
    EXPECT_EQ(call.clientDataVersion, 1u);
    // The service must get exactly the bytes of the request's clientDataJson, because the
    // signature covers their hash.
    EXPECT_EQ(call.clientData, bytesOf(withIds.clientDataJson));
    EXPECT_EQ(call.hashAlgorithm, "SHA-256");
    EXPECT_EQ(call.optionsVersion, 9u);
    EXPECT_EQ(call.timeoutMilliseconds, 45000u);
    EXPECT_EQ(call.userVerification, WEBAUTHN_USER_VERIFICATION_REQUIREMENT_PREFERRED);
    EXPECT_EQ(call.attachment, 0u);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(call.extensionCount, 0u);
    // The ids go into allowList alone; the older plain credential list stays empty.
    EXPECT_EQ(call.plainCredentialCount, 0u);
    EXPECT_FALSE(call.u2fAppId.has_value());
    EXPECT_FALSE(call.cancellationId.has_value());
    ASSERT_TRUE(call.allowList.has_value());
    // The ids arrive decoded: "AQID" is 01 02 03, and "+/+/AQ==" is FB FF BF 01. The second
    // contains both characters in which standard base64 differs from the URL-safe alphabet.
    EXPECT_EQ(*call.allowList,
              (std::vector<qvsim::WebAuthnAllowedCredential>{
                  {1, {0x01, 0x02, 0x03}, "public-key", 0},
                  {1, {0xFB, 0xFF, 0xBF, 0x01}, "public-key", 0}}));
}

TEST_F(WebAuthnWrapper, UserVerificationAndAnEmptyAllowList)
{
    // 0, 1 and 2 each have a requirement of their own; 5 lies outside them and becomes ANY.
    const std::pair<std::int32_t, std::uint32_t> rows[] = {
        {0, WEBAUTHN_USER_VERIFICATION_REQUIREMENT_DISCOURAGED},
        {1, WEBAUTHN_USER_VERIFICATION_REQUIREMENT_PREFERRED},
        {2, WEBAUTHN_USER_VERIFICATION_REQUIREMENT_REQUIRED},
        {5, WEBAUTHN_USER_VERIFICATION_REQUIREMENT_ANY},
    };
    for (const auto& row : rows) {
        // References, not bindings: clang 14 cannot capture those.
        const auto& userVerification = row.first;
        const auto& requirement = row.second;
        qvsim::scriptWebAuthnOutcomes({qvsim::WebAuthnOutcome::successWithoutAssertion()});
        caught<nc::Exception>([&] { wrapper_->get_assertion(request(userVerification, {}), window()); });
        const auto call = qvsim::webAuthnGetAssertionCalls().back();
        EXPECT_EQ(call.userVerification, requirement) << userVerification;
        // Without ids the list is still handed over, with no entries, rather than left out.
        ASSERT_TRUE(call.allowList.has_value());
        EXPECT_TRUE(call.allowList->empty());
    }
}

TEST_F(WebAuthnWrapper, TheUsersCancelInAnyOfItsForms)
{
    // 0x800704C7 is the Win32 code 1223 (0x4C7) wrapped as an HRESULT, and 1223 is the bare code.
    // As an HRESULT the bare code is positive and so counts as success; a check for failure alone
    // would miss this cancel.
    for (const std::int32_t result : {static_cast<std::int32_t>(0x800704C7u), 1223,
                                      static_cast<std::int32_t>(0x80090036u)}) {
        SCOPED_TRACE(result);
        qvsim::scriptWebAuthnOutcomes({qvsim::WebAuthnOutcome::returning(result)});
        expectThrows<webauthnlib::WebAuthnAssertCancelException>(
            [&] { wrapper_->get_assertion(request(1, {}), window()); },
            "Webauthn lib: User cancel assertion", 1024);
    }
}

TEST_F(WebAuthnWrapper, OtherFailuresCarryTheServicesTextAndName)
{
    const std::int32_t notFound = static_cast<std::int32_t>(0x80090011u);
    const std::string name = nc::wideToUtf8(wrapper_->get_error_name(notFound));
    EXPECT_FALSE(name.empty());
    // The expected text is put together from the system's message and the service's name for the
    // error. The decimal number is 0x80090011 read as a signed 32-bit value.
    const std::string text = "error:  -2146893807 (0x80090011) - '" +
                             nc::err::systemMessage(notFound) +
                             "' - WebAuthN tranlsated error: " + name;

    qvsim::scriptWebAuthnOutcomes({qvsim::WebAuthnOutcome::returning(notFound)});
    Caught failed;
    const auto lines = unindented(logged([&] {
        failed = caught<webauthnlib::WebAuthnLibException>(
            [&] { wrapper_->get_assertion(request(1, {}), window()); });
    }));
    // The exception and the ERROR line share the text and differ only in what precedes it.
    EXPECT_EQ(failed.message, "Webauthn lib: " + text);
    EXPECT_EQ(failed.code, 1137);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{"ERROR", "WebAuthNAuthenticatorGetAssertion fails: " + text}),
              lines.end());

    // Success without an assertion is a failure too.
    qvsim::scriptWebAuthnOutcomes({qvsim::WebAuthnOutcome::successWithoutAssertion()});
    const Caught empty = caught<webauthnlib::WebAuthnLibException>(
        [&] { wrapper_->get_assertion(request(1, {}), window()); });
    // The service returned 0, so the message ends in the name it gives to 0, yet the code is the
    // same 1137 as for a real error.
    EXPECT_EQ(empty.code, 1137);
    EXPECT_TRUE(empty.message.ends_with(" - WebAuthN tranlsated error: " +
                                        nc::wideToUtf8(wrapper_->get_error_name(0))))
        << empty.message;
}

TEST_F(WebAuthnWrapper, AnAssertionIsReturnedInBase64AndGivenBackOnce)
{
    qvsim::keys::Assertion given;
    given.credentialId = {0xFB, 0xFF, 0xBF, 0x01};
    // 37 bytes is the shortest authenticator data: a 32-byte hash of the relying party id, one
    // byte of flags and a 4-byte counter.
    given.authenticatorData = std::vector<std::uint8_t>(37, 0x11);
    given.signature = {0x30, 0x02, 0x01, 0x00};
    qvsim::scriptWebAuthnOutcomes({qvsim::WebAuthnOutcome::given(given)});
    const webauthn::AssertBeginResponse prepared = request(2, {"+/+/AQ=="});

    const Assertion assertion = wrapper_->get_assertion(prepared, window());
    EXPECT_EQ(std::string(assertion.credentialId.view()), "+/+/AQ==");
    EXPECT_EQ(decodedBase64(assertion.authenticatorData), given.authenticatorData);
    EXPECT_EQ(decodedBase64(assertion.signature), given.signature);
    // The client data and the session id are carried over from the request; the service's
    // assertion supplies the other three fields.
    EXPECT_EQ(decodedBase64(assertion.clientDataJson), bytesOf(prepared.clientDataJson));
    EXPECT_EQ(std::string(assertion.sessionId.view()), "session-9");
    // The service owns the assertion's memory. None may be left after the copy into base64, and
    // the list of faults must show no wrong call to free it.
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u);
    EXPECT_TRUE(qvsim::webAuthnFreeFaults().empty());
}

TEST_F(WebAuthnWrapper, AKeysAssertionThroughTheDialog)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    qvsim::SecurityKeyCredential credential;
    // The credential has to match the request in both relying party and id: 01 02 03 04 is
    // "AQIDBA==" below.
    credential.rpId = "127.0.0.1";
    credential.id = {1, 2, 3, 4};
    qvsim::addSecurityKeyCredential("Key A", credential);
    qvsim::scriptWebAuthnOutcomes({qvsim::WebAuthnOutcome::assertionFrom("Key A")});

    const Assertion assertion = wrapper_->get_assertion(request(1, {"AQIDBA=="}), window());
    EXPECT_EQ(std::string(assertion.credentialId.view()), "AQIDBA==");
    EXPECT_EQ(decodedBase64(assertion.authenticatorData).size(), 37u);
    // Shows that the key was reached through the service's dialog and not by direct access to the
    // device.
    EXPECT_EQ(qvsim::securityKeyRequests("Key A").back().frontEnd,
              qvsim::SecurityKeyFrontEnd::Service);
    EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u);
}

}  // namespace
