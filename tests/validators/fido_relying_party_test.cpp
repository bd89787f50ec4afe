// The relying party's calls to the test identity server: the request prepared from the server's
// options, and the server's verdict on an assertion that a software key made through libfido2.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "devices/fido/device_assertion.h"
#include "devices/fido/usb_device.h"
#include "devices/fido/webauthn_exception.h"
#include "runtime/exception.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/validators/security_key_machine.h"
#include "validators/fido/relying_party.h"

namespace {

using namespace qvtest::validators;
using nc::fido::webauthn::assert_begin;
using nc::fido::webauthn::assert_finish;
using qvtest::expectThrows;
using qvtestidp::Endpoint;

class FidoRelyingPartyTest : public SecurityKeyMachineTest {
protected:
    // The begin answers of the server, as sent.
    std::vector<nlohmann::json> beginAnswers_;

    void recordBeginAnswers()
    {
        server_->setEndpointScript(Endpoint::FidoBegin, [this](const qvtestidp::Exchange& exchange) {
            qvtestserver::Answer answer = exchange.normalAnswer();
            beginAnswers_.push_back(nlohmann::json::parse(answer.body));
            return answer;
        });
    }

    // Answers begin with the server's own answer, its "userVerification" replaced.
    void answerBeginWithVerification(const std::string& userVerification)
    {
        server_->setEndpointScript(Endpoint::FidoBegin, [=](const qvtestidp::Exchange& exchange) {
            qvtestserver::Answer answer = exchange.normalAnswer();
            auto body = nlohmann::json::parse(answer.body);
            body["publicKey"]["userVerification"] = userVerification;
            answer.body = body.dump();
            return answer;
        });
    }

    // The key's assertion of `request`, as the local validator asks for it.
    static nc::fido::Assertion assertionOf(const std::string& key,
                                           const nc::fido::webauthn::AssertBeginResponse& request)
    {
        nc::fido::Device device({"qvsim-hid:" + key, 0, 0, "", "", "usb"});
        device.connect();
        return nc::fido::webauthn::assert_get(request, device, nc::SecureBuffer());
    }
};

TEST_F(FidoRelyingPartyTest, TheServersOptionsBecomeThePreparedRequest)
{
    const std::string first = addKeyForAlice(usbKey("Key A"));
    const std::string second = addKeyForAlice(usbKey("Key B"));
    const struct {
        const char* text;
        std::int32_t value;
    } verifications[] = {{"discouraged", 0}, {"preferred", 1}, {"required", 2}};
    install();
    for (const auto& verification : verifications) {
        SCOPED_TRACE(verification.text);
        server_->clearEndpointScripts();
        answerBeginWithVerification(verification.text);
        EXPECT_EQ(assert_begin("alice").userVerification, verification.value);
    }

    // A request against what the server sent.
    server_->clearEndpointScripts();
    recordBeginAnswers();
    const nc::fido::webauthn::AssertBeginResponse request = assert_begin("alice");
    ASSERT_EQ(beginAnswers_.size(), 1u);
    const nlohmann::json& sent = beginAnswers_[0];
    EXPECT_EQ(request.relyingPartyId, kRelyingParty);
    EXPECT_EQ(std::string(request.challenge.view()), sent["publicKey"]["challenge"]);
    EXPECT_EQ(std::string(request.sessionId.view()), sent["session_id"]);
    EXPECT_EQ(request.timeoutMs, 60000);
    ASSERT_EQ(request.allowedCredentialIds.size(), 2u);
    EXPECT_EQ(std::string(request.allowedCredentialIds[0].view()), first);
    EXPECT_EQ(std::string(request.allowedCredentialIds[1].view()), second);
    EXPECT_FALSE(request.clientDataJson.empty());

    const auto begins = requestsTo(Endpoint::FidoBegin);
    ASSERT_FALSE(begins.empty());
    const nlohmann::json body = bodyOf(begins.back());
    EXPECT_EQ(body, (nlohmann::json{{"rp_id", kRelyingParty}, {"user_id", "alice"}}));
}

TEST_F(FidoRelyingPartyTest, AUserVerificationTextIsMatchedExactly)
{
    addKeyForAlice(usbKey("Key A"));
    install();
    for (const char* text : {"Required", "", "required "}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        server_->clearEndpointScripts();
        answerBeginWithVerification(text);
        expectThrows<nc::Exception>([] { assert_begin("alice"); },
                                    "translateUserVerification: Invalid user_verification value",
                                    1024);
    }
}

TEST_F(FidoRelyingPartyTest, AFailingBeginCarriesItsCode)
{
    addKeyForAlice(usbKey("Key A"));
    install();
    // An empty user name is refused by the client itself, without a request.
    expectThrows<nc::fido::webauthn::WebAuthnException>(
        [] { assert_begin(""); }, "assert_begin: Failed trying to do FIDO init.", 1046);
    EXPECT_TRUE(requestsTo(Endpoint::FidoBegin).empty());

    // A user the server has no key of: its refusal's code.
    const auto refused = qvtest::caught<nc::fido::webauthn::WebAuthnException>(
        [] { assert_begin("nobody"); });
    EXPECT_EQ(refused.type, std::type_index(typeid(nc::fido::webauthn::WebAuthnException)));
    EXPECT_EQ(refused.message, "assert_begin: Failed trying to do FIDO init.");
    EXPECT_NE(refused.code, 0);
}

TEST_F(FidoRelyingPartyTest, TheServersVerdictOnTheKeysAssertion)
{
    const std::string id = addKeyForAlice(usbKey("Key A"));
    install();

    // Verified: "found".
    nc::fido::Assertion assertion = assertionOf("Key A", assert_begin("alice"));
    EXPECT_TRUE(assert_finish("alice", assertion));
    EXPECT_EQ(server_->fidoSignCount("alice", id), 1u) << "the server stored the key's counter";
    const auto completes = requestsTo(Endpoint::FidoComplete);
    ASSERT_EQ(completes.size(), 1u);
    const nlohmann::json body = bodyOf(completes[0]);
    EXPECT_EQ(body["id"], nc::crypto::toBase64Url(id));
    EXPECT_EQ(body["user_id"], "alice");

    // Another success status of the server is no verdict (the server spent the session).
    assertion = assertionOf("Key A", assert_begin("alice"));
    server_->setEndpointScript(
        Endpoint::FidoComplete,
        [](const qvtestidp::Exchange& exchange) {
            exchange.normalAnswer();
            return jsonAnswer(200, R"({"status":"verified"})");
        },
        1);
    EXPECT_FALSE(assert_finish("alice", assertion));

    // The same assertion again: the session is spent, and the refusal carries its code.
    const auto refused = qvtest::caught<nc::fido::webauthn::WebAuthnException>(
        [&] { assert_finish("alice", assertion); });
    EXPECT_EQ(refused.type, std::type_index(typeid(nc::fido::webauthn::WebAuthnException)));
    EXPECT_EQ(refused.message, "assert_finish: Failed trying to do FIDO finish.");
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(statusesAt(Endpoint::FidoComplete).back(), 400);

    // An empty user name: the client's own 1046.
    expectThrows<nc::fido::webauthn::WebAuthnException>(
        [&] { assert_finish("", assertion); }, "assert_finish: Failed trying to do FIDO finish.",
        1046);
}

}  // namespace
