// The assertion on a local key, end to end against a software key through libfido2: what the key
// receives, what comes back, and that the signature verifies as the identity server checks it.
#include <gtest/gtest.h>

#include <fido.h>
#include <openssl/evp.h>

#include "devices/fido/device_assertion.h"
#include "devices/fido/fido2_client.h"
#include "devices/fido/fido_exception.h"
#include "devices/fido/usb_device.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/support/fido_signing.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::fido;
using qvtest::FidoMachineTest;
using qvtest::secure;

// The stored credential and the request both take this id; the key looks credentials up by it, so
// the two must agree.
constexpr const char* RP_ID = "127.0.0.1";
// The bytes are picked so that their base64 holds both "+" and "/", the two characters in which
// base64url differs. Mixing up the alphabets anywhere on the way would therefore lose this
// credential.
const std::vector<std::uint8_t> SLASHED_ID{0xFB, 0xFF, 0xBF, 0x01};  // "+/+/AQ=="

// One-shot digest. The length that comes back is not looked at, because SHA-256 gives 32 bytes for
// input of any size, which is what the vector already has.
std::vector<std::uint8_t> sha256(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> digest(32);
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Whether the DER ES256 signature over authenticator data ‖ client data hash verifies with the
// PEM public key.
bool verifies(const std::string& publicKeyPem, const std::vector<std::uint8_t>& authenticatorData,
              const std::vector<std::uint8_t>& clientDataHash,
              const std::vector<std::uint8_t>& signature)
{
    // The order is part of what was signed: the hash in front of the authenticator data would be a
    // different message. The authenticator data has to be the raw bytes, without the CBOR header
    // around them.
    std::vector<std::uint8_t> signedBytes = authenticatorData;
    signedBytes.insert(signedBytes.end(), clientDataHash.begin(), clientDataHash.end());
    return qvtest::es256Verifies(publicKeyPem, signedBytes.data(), signedBytes.size(),
                                 signature.data(), signature.size());
}

// Each test starts with one software key, "Key A", that holds no credential, and with a device for
// it that is not yet open. Tests add the credentials they need and call connect() themselves.
class DeviceAssertion : public FidoMachineTest {
protected:
    void SetUp() override
    {
        FidoMachineTest::SetUp();
        qvsim::addSecurityKey(usbKey("Key A"));
        device_ = std::make_unique<Device>(DeviceInfo{hidPath("Key A"), 0, 0, "", "", "usb"});
    }
    void TearDown() override
    {
        // The device goes before the base class tears down, so that a handle still open is closed
        // while the fixture's machine is there.
        device_.reset();
        FidoMachineTest::TearDown();
    }

    // Stores a credential for RP_ID on "Key A" and returns the key's record of it, with the id and
    // the public key as PEM. signCount is the counter before the next assertion, so the answer
    // carries one more.
    qvsim::AddedSecurityKeyCredential addCredential(std::vector<std::uint8_t> id, bool resident,
                                                    std::uint32_t signCount = 0)
    {
        qvsim::SecurityKeyCredential credential;
        credential.rpId = RP_ID;
        credential.id = std::move(id);
        credential.resident = resident;
        // The user id is the first byte of the credential id, so {1, 1, 1, 1} belongs to user 1
        // and {2, 2, 2, 2} to user 2. The check for an empty id keeps id[0] from reading past the
        // end.
        credential.userId = {static_cast<std::uint8_t>(credential.id.empty() ? 0 : credential.id[0])};
        credential.signCount = signCount;
        return qvsim::addSecurityKeyCredential("Key A", credential);
    }

    // The ids are base64 texts, as a server sends them, not raw bytes. An empty list makes a
    // request that names no credential and leaves the choice to the key.
    static webauthn::AssertBeginResponse request(const std::vector<std::string>& ids)
    {
        std::vector<nc::SecureBuffer> allowed;
        for (const std::string& id : ids) allowed.push_back(secure(id));
        return {secure("ab+/cd=="), RP_ID, 1, allowed, secure("session-7"), 30000};
    }

    std::unique_ptr<Device> device_;
};

TEST_F(DeviceAssertion, AnAssertionTheServerCanVerify)
{
    // The counter starts at 41 so that the 42 expected below can only come from this credential's
    // own count.
    const auto added = addCredential(SLASHED_ID, false, 41);
    device_->connect();
    // "BBBB" decodes to 04 10 41, an id this key does not hold. It stands first so that the key
    // has to pass over it, and so that returning simply the first allowed id would be noticed.
    const webauthn::AssertBeginResponse prepared = request({"BBBB", "+/+/AQ=="});

    const Assertion assertion = webauthn::assert_get(prepared, *device_, nc::SecureBuffer());

    // The key found the id decoded as standard base64, and signed the hash of the exact JSON.
    const auto requests = qvsim::securityKeyRequests("Key A");
    // Must hold before back() is called, which is undefined on an empty vector.
    ASSERT_FALSE(requests.empty());
    const qvsim::SecurityKeyRequest& asked = requests.back();
    // 0x02 is CTAP2's authenticatorGetAssertion.
    EXPECT_EQ(asked.command, 0x02);
    EXPECT_EQ(asked.rpId, RP_ID);
    EXPECT_EQ(asked.allowList,
              (std::vector<std::vector<std::uint8_t>>{{0x04, 0x10, 0x41}, SLASHED_ID}));
    // Hashed here independently from the prepared JSON. A JSON rebuilt or changed on the way to
    // the key would give another hash and fail the comparison.
    const std::vector<std::uint8_t> clientDataHash =
        sha256(prepared.clientDataJson.data(), prepared.clientDataJson.size());
    EXPECT_EQ(asked.clientDataHash, clientDataHash);

    // The id that comes back is the one the key used, encoded again in standard base64 with its
    // padding.
    EXPECT_EQ(std::string(assertion.credentialId.view()), "+/+/AQ==");
    EXPECT_EQ(qvtest::decodedBase64(assertion.clientDataJson), qvtest::bytesOf(prepared.clientDataJson));
    EXPECT_EQ(std::string(assertion.sessionId.view()), "session-7");

    // The raw 37 bytes: the relying party's hash, UP, the counter one above the last.
    const std::vector<std::uint8_t> authenticatorData = qvtest::decodedBase64(assertion.authenticatorData);
    // Stops the test on a short answer, since the slices at 32 and 33 below would otherwise run
    // past the end.
    ASSERT_EQ(authenticatorData.size(), 37u);
    const std::string rpId = RP_ID;
    EXPECT_EQ(std::vector<std::uint8_t>(authenticatorData.begin(), authenticatorData.begin() + 32),
              sha256(reinterpret_cast<const std::uint8_t*>(rpId.data()), rpId.size()));
    // Only the user-present bit is set. User verification would add 0x04, but no PIN was given.
    EXPECT_EQ(authenticatorData[32], 0x01);
    // The counter is four bytes, big-endian: 41 + 1 = 42 stands in the last one.
    EXPECT_EQ(std::vector<std::uint8_t>(authenticatorData.begin() + 33, authenticatorData.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 42}));
    // Uses the authenticator data and signature as the assertion returned them, so a byte lost in
    // unwrapping or encoding would break the verification.
    EXPECT_TRUE(verifies(added.publicKeyPem, authenticatorData, clientDataHash,
                         qvtest::decodedBase64(assertion.signature)));
}

// libfido2 takes a getAssertion answer that lacks the authenticator data or the signature as a
// success; the device layer refuses it with the key's error, before anyone sends it on.
TEST_F(DeviceAssertion, AnAnswerWithoutAuthenticatorDataOrSignatureIsRefused)
{
    addCredential(SLASHED_ID, false);
    device_->connect();
    // The numbers are the keys of the members in the CBOR answer: 2 is the authenticator data, 3
    // the signature. With both gone the message names the authenticator data, which shows that it
    // is checked first.
    const struct {
        std::vector<std::int64_t> dropped;
        const char* message;
    } cases[] = {
        {{2}, "Assertion without authenticator data"},
        {{3}, "Assertion without signature"},
        {{2, 3}, "Assertion without authenticator data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Set anew for each case because it does not outlast the answer it spoils; the assertion
        // after the loop gets a whole one without anything being reset.
        qvsim::dropSecurityKeyAnswerMembers("Key A", 0x02, c.dropped);
        qvtest::Caught refused;
        // The exception is caught inside the captured call, so that both it and the log lines
        // written while it was raised are left to check.
        const auto lines = qvtest::unindented(qvtest::logged([&] {
            refused = qvtest::caught<FidoException>(
                [&] { webauthn::assert_get(request({"+/+/AQ=="}), *device_, nc::SecureBuffer()); });
        }));
        // caught<FidoException> accepts the whole family, so the exact class is compared
        // separately.
        EXPECT_EQ(refused.type, typeid(FidoIncompleteAssertionEx));
        EXPECT_EQ(refused.code, 1425);
        EXPECT_EQ(refused.message, std::string("fido_dev_get_assert: ") + c.message);
        // The log line separates the step from the message with two spaces, where the exception's
        // own text has a colon.
        const qvtest::LogLine written{
            "ERROR", std::string("FidoException: fido_dev_get_assert  ") + c.message};
        EXPECT_NE(std::find(lines.begin(), lines.end(), written), lines.end());
        // The key did answer, and with success.
        const auto asked = qvsim::securityKeyRequests("Key A");
        ASSERT_FALSE(asked.empty());
        // Status 0 shows that the refusal comes from this side and is not an error passed on from
        // the key.
        EXPECT_EQ(asked.back().status, std::optional<std::uint8_t>(0));
    }
    // A whole answer again afterwards.
    const Assertion assertion =
        webauthn::assert_get(request({"+/+/AQ=="}), *device_, nc::SecureBuffer());
    EXPECT_FALSE(assertion.authenticatorData.empty());
    EXPECT_FALSE(assertion.signature.empty());
}

TEST_F(DeviceAssertion, WithoutAllowedIdsTheFirstResidentCredentialAnswers)
{
    // Both credentials are resident, so the key can find them without being given an id. The
    // record of the first is kept to tell which of the two answered.
    const auto first = addCredential({1, 1, 1, 1}, true);
    addCredential({2, 2, 2, 2}, true);
    device_->connect();

    const Assertion assertion = webauthn::assert_get(request({}), *device_, nc::SecureBuffer());
    EXPECT_EQ(qvtest::decodedBase64(assertion.credentialId), first.id);
    const auto requests = qvsim::securityKeyRequests("Key A");
    // Starts as false so that the test also fails if no assertion request was made at all. Each
    // such request overwrites it, so the last one decides.
    bool askedWithoutList = false;
    for (const auto& asked : requests)
        if (asked.command == 0x02) askedWithoutList = asked.allowList.empty();
    EXPECT_TRUE(askedWithoutList);
}

TEST_F(DeviceAssertion, ThroughTheClientWithThePathInTheTrace)
{
    addCredential(SLASHED_ID, false);
    // The client makes a device of its own for the same key; the fixture's device_ stays closed in
    // this test.
    Fido2DeviceClient client = Fido2ClientFactory::create({hidPath("Key A"), 0, 0, "", "", "usb"});
    client.device->connect();
    // Connecting is left outside the capture, so the lines come from get_assertion alone.
    const auto lines = qvtest::unindented(qvtest::logged([&] {
        Fido2DeviceClient::get_assertion(client, request({"+/+/AQ=="}), nc::SecureBuffer());
    }));
    // Path and PIN use are part of one exact line. with_pin is false because the PIN buffer is
    // empty; the PIN itself has no place in the trace.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const qvtest::LogLine& line) {
                               return line.text ==
                                      "> nc::fido::Fido2DeviceClient::get_assertion(device_path='"
                                      "qvsim-hid:Key A' with_pin=false)";
                           }),
              lines.end());
}

TEST_F(DeviceAssertion, FailuresOnTheWayAreRaisedWithTheirStep)
{
    device_->connect();
    // An id of characters outside the standard alphabet decodes to nothing, which libfido2 refuses.
    const qvtest::Caught emptyId = qvtest::caught<FidoException>(
        [&] { webauthn::assert_get(request({"-_-_"}), *device_, nc::SecureBuffer()); });
    // Only the start is compared, as the error number and its text follow the bracket.
    EXPECT_TRUE(emptyId.message.starts_with(
        "fido_assert_allow_cred: Unable to set credential ID, fido error: ("))
        << emptyId.message;

    // A key without the credential.
    const qvtest::Caught none = qvtest::caught<FidoException>(
        [&] { webauthn::assert_get(request({"AQIDBA=="}), *device_, nc::SecureBuffer()); });
    // "AQIDBA==" decodes properly, to 01 02 03 04, so the request reaches the key. No credential
    // was added in this test, and the key's own answer becomes the exception.
    EXPECT_EQ(none.type, typeid(FidoUNoCredentialsgEx));
}

}  // namespace
