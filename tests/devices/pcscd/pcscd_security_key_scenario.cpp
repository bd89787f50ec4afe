// The security-key scenario of the pcscd integration test: a software security key is the virtual
// card in vpcd's first reader, so every APDU of the product's NFC transport crosses the real pcscd
// and vpcd's driver before the key's ISO 7816-4 front end answers it. The machine names that
// reader an NFC reader (device types are the machine's, not pcscd's); the key is in the reader's
// field while the card is in, and the tap is its presence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"
#include "devices/fido/device_info.h"
#include "devices/fido/fido2_client.h"
#include "devices/fido/nfc_readers.h"
#include "platform/sim/security_key_core.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/winscard.h"
#include "runtime/base64.h"
#include "runtime/secure_buffer.h"
#include "tests/devices/pcscd/pcscd_machine.h"
#include "tests/devices/pcscd/virtual_card.h"
#include "tests/support/fido_signing.h"

namespace {

using namespace nc::fido;
using qvtest::pcscd::eventually;
using qvtest::pcscd::kFirstReader;
using qvtest::pcscd::kFirstReaderUtf8;
using qvtest::pcscd::kSecondReaderUtf8;

constexpr const char* kKey = "Tapped key";
constexpr const char* kRpId = "127.0.0.1";
// The ATR PC/SC gives a contactless card without historical bytes: TD1 and TD2 name T=0 and T=1,
// and pcscd chooses T=1 when the card and the caller both offer it.
const std::vector<std::uint8_t> kContactlessAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

nc::SecureBuffer secure(const std::string& text) { return nc::SecureBuffer(text.data(), text.size()); }

std::string text(const nc::SecureBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

std::string base64(const std::vector<std::uint8_t>& bytes)
{
    std::string encoded;
    nc::crypto::base64Encode(bytes, &encoded);
    return encoded;
}

// The bytes of a base64 text of the assertion.
std::string decoded(const nc::SecureBuffer& base64Text)
{
    return text(nc::crypto::base64DecodeSecure(base64Text));
}

// Whether pcscd reports a card in the reader now.
bool cardIn(const char16_t* reader)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATEW state{};
    state.szReader = reader;
    const bool present = SCardGetStatusChangeW(context, 0, &state, 1) == SCARD_S_SUCCESS &&
                         (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    SCardReleaseContext(context);
    return present;
}

// The card's answer: the key's front end, or "no precise diagnosis" should the key be gone.
std::vector<std::uint8_t> keyAnswer(const std::vector<std::uint8_t>& command)
{
    return qvsim::keys::transmitApdu(kKey, command).value_or(std::vector<std::uint8_t>{0x6F, 0x00});
}

class PcscdSecurityKey : public qvtest::pcscd::PcscdMachine {
protected:
    void SetUp() override
    {
        PcscdMachine::SetUp();
        if (IsSkipped()) return;
        qvsim::SecurityKey key;
        key.name = kKey;
        key.transport = qvsim::SecurityKeyTransport::Card;
        qvsim::addSecurityKey(key);
        qvsim::plugInSmartCardReader({kFirstReaderUtf8, SCARD_READER_TYPE_NFC, std::nullopt});
    }

    void TearDown() override
    {
        card_.remove();
        if (!IsSkipped()) {
            EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u) << "a key handle is still open";
            EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u) << "a request still waits";
        }
        PcscdMachine::TearDown();
    }

    // Holds the key to vpcd's first reader: in the field, and the card in as pcscd sees it.
    void tap()
    {
        qvsim::keys::enteredField(kKey);
        card_.insert();
        ASSERT_TRUE(eventually([] { return cardIn(kFirstReader); })) << "pcscd never reported the card";
    }

    // The APDUs vpcd handed the card, as hex text, control messages left out.
    std::vector<std::string> apdusReceived() const
    {
        std::vector<std::string> apdus;
        for (const std::string& message : card_.received())
            if (message.size() > 2) apdus.push_back(message);
        return apdus;
    }

    qvtest::pcscd::VirtualCard card_{kContactlessAtr, qvtest::pcscd::kVpcdPort, &keyAnswer};
};

// A credential id this long makes the request larger than one short APDU (chained) and the key's
// answer larger than 256 bytes (collected with GET RESPONSE), both through the daemon.
TEST_F(PcscdSecurityKey, AnAssertionThroughPcscdVerifiesWithTheCredentialsPublicKey)
{
    qvsim::SecurityKeyCredential credential;
    credential.rpId = kRpId;
    credential.id = std::vector<std::uint8_t>(200, 0xC7);
    const qvsim::AddedSecurityKeyCredential added = qvsim::addSecurityKeyCredential(kKey, credential);
    const std::vector<std::uint8_t> unknownId(32, 0x11);
    ASSERT_NO_FATAL_FAILURE(tap());

    // The empty second reader is kept too: a key can still be tapped on it.
    EXPECT_EQ(custom_ctap::listNfcReaders(), (std::vector<std::string>{kFirstReaderUtf8, kSecondReaderUtf8}));
    const std::vector<std::string> probe = apdusReceived();
    EXPECT_EQ(probe, std::vector<std::string>{"00A4040008A0000006472F0001"}) << "the listing's probe";

    const Fido2DeviceClient client = Fido2ClientFactory::create({kFirstReaderUtf8, 0, 0, "", "", "nfc"});
    ASSERT_EQ(client.transport, Fido2DeviceClient::NFC);
    client.device->connect();
    EXPECT_TRUE(client.device->is_fido2());
    const std::vector<qvsim::SmartCardConnection> connections = qvsim::smartCardConnections();
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections.back().reader, kFirstReaderUtf8);
    EXPECT_EQ(connections.back().status, SCARD_S_SUCCESS);
    EXPECT_EQ(connections.back().activeProtocol, static_cast<std::uint32_t>(SCARD_PROTOCOL_T1));

    const webauthn::AssertBeginResponse request(secure("q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k="), kRpId, 1,
                                                {secure(base64(unknownId)), secure(base64(added.id))},
                                                secure("session-1"), 30000);
    const Assertion assertion = Fido2DeviceClient::get_assertion(client, request, nc::SecureBuffer());

    EXPECT_EQ(decoded(assertion.credentialId), std::string(added.id.begin(), added.id.end()));
    const std::string authenticatorData = decoded(assertion.authenticatorData);
    EXPECT_EQ(authenticatorData, qvtest::fidoAuthenticatorData(kRpId, 0x01, 1)) << "user present, counter 1";
    const std::string clientData = decoded(assertion.clientDataJson);
    EXPECT_EQ(clientData, text(request.clientDataJson));
    const std::string signature = decoded(assertion.signature);
    EXPECT_TRUE(qvtest::fidoAssertionVerifies(added.publicKeyPem, authenticatorData, clientData, signature));
    EXPECT_FALSE(qvtest::fidoAssertionVerifies(added.publicKeyPem, authenticatorData, clientData + " ", signature));
    EXPECT_EQ(text(assertion.sessionId), "session-1");

    // The key received the whole allow list in order, and vpcd carried the chained parts and the
    // GET RESPONSE for the rest of the answer.
    const std::vector<qvsim::SecurityKeyRequest> requests = qvsim::securityKeyRequests(kKey);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().frontEnd, qvsim::SecurityKeyFrontEnd::Apdu);
    EXPECT_EQ(requests.back().allowList, (std::vector<std::vector<std::uint8_t>>{unknownId, added.id}));
    EXPECT_EQ(requests.back().presence, qvsim::SecurityKeyPresenceEnd::Given);
    const std::vector<std::string> apdus = apdusReceived();
    const auto startsWith = [](const std::string& prefix) {
        return [prefix](const std::string& apdu) { return apdu.rfind(prefix, 0) == 0; };
    };
    EXPECT_TRUE(std::any_of(apdus.begin(), apdus.end(), startsWith("90100000FF"))) << "no chained part";
    EXPECT_TRUE(std::any_of(apdus.begin(), apdus.end(), startsWith("00C00000"))) << "no GET RESPONSE";
}

}  // namespace
