// CTAP over ISO 7816 through a card that is a software key, driven by real libfido2: the applet
// selected at the open, requests chained in 255-byte chunks, long answers collected with GET
// RESPONSE, and what a bad status word, a card that never stops announcing more, a removed card
// or a cancel make of an operation.
#include <gtest/gtest.h>

#include <fido.h>

#include <cstdio>
#include <map>
#include <vector>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/device_assertion.h"
#include "devices/fido/fido_exception.h"
#include "devices/fido/nfc_device.h"
#include "runtime/log.h"
#include "runtime/system_error.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/devices/fido/nfc_machine.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace qvtest;
using namespace nc::fido;

constexpr const char* RP_ID = "127.0.0.1";

class NfcFraming : public FidoMachineTest {
protected:
    void SetUp() override
    {
        FidoMachineTest::SetUp();
        plugReader("NFC Reader", SCARD_READER_TYPE_NFC, keyCard(namedKey("Card key")));
        device_ = std::make_unique<NfcDevice>(DeviceInfo{"NFC Reader", 0, 0, "", "", "nfc"});
    }
    void TearDown() override
    {
        device_.reset();
        FidoMachineTest::TearDown();
    }

    static std::vector<std::uint8_t> addCredential(bool resident, const std::string& userName = "u")
    {
        qvsim::SecurityKeyCredential credential;
        credential.rpId = RP_ID;
        credential.resident = resident;
        credential.userId = {9, 9, 9};
        credential.userName = userName;
        return qvsim::addSecurityKeyCredential("Card key", credential).id;
    }

    static webauthn::AssertBeginResponse request(const std::vector<std::vector<std::uint8_t>>& ids)
    {
        std::vector<nc::SecureBuffer> allowed;
        for (const auto& id : ids) allowed.push_back(secure(base64Text(id)));
        return {secure("AAAA"), RP_ID, 1, allowed, secure("s"), 30000};
    }

    // The APDU of the assertion request for `id`: the same request, made twice, is the same APDU.
    static std::vector<std::uint8_t> assertionApdu(const std::vector<std::uint8_t>& id)
    {
        NfcDevice first({"NFC Reader", 0, 0, "", "", "nfc"});
        first.connect();
        webauthn::assert_get(request({id}), first, nc::SecureBuffer());
        return qvsim::smartCardTransmissions().back().command;
    }

    // The key's card put in again, answering `fixed` commands with fixed answers of its own.
    static void insertKeyCardAnswering(
        const std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>& fixed)
    {
        qvsim::removeSmartCard("NFC Reader");
        qvsim::SmartCard card = plainCard();
        card.securityKey = "Card key";
        card.answers = fixed;
        qvsim::insertSmartCard("NFC Reader", card);
    }

    static std::vector<std::vector<std::uint8_t>> commands()
    {
        std::vector<std::vector<std::uint8_t>> sent;
        for (const qvsim::SmartCardTransmission& transmission : qvsim::smartCardTransmissions())
            sent.push_back(transmission.command);
        return sent;
    }

    std::unique_ptr<NfcDevice> device_;
};

TEST_F(NfcFraming, TheOpenSelectsTheAppletAndAsksForTheKeysInformation)
{
    const auto id = addCredential(false);
    device_->connect();
    EXPECT_TRUE(device_->is_fido2());
    const auto sent = commands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], SELECT_APPLET);
    EXPECT_EQ(sent[1], (std::vector<std::uint8_t>{0x80, 0x10, 0x00, 0x00, 0x01, 0x04, 0x00}));

    const Assertion assertion = webauthn::assert_get(request({id}), *device_, nc::SecureBuffer());
    EXPECT_EQ(decodedBase64(assertion.credentialId), id);
    EXPECT_EQ(qvsim::securityKeyRequests("Card key").back().frontEnd,
              qvsim::SecurityKeyFrontEnd::Apdu);
}

// At XTRCE the exchanges are traced, but only the applet's SELECT with its bytes: the CTAP
// exchanges carry the assertion, the credential ids and the PIN protocol, and show their lengths
// and status alone.
TEST_F(NfcFraming, TheTraceDumpsNoBytesOfACtapExchange)
{
    const auto id = addCredential(false);
    const int levelBefore = nc::logging::exchangeLevel(nc::logging::XTRCE);
    Assertion assertion;
    const auto lines = unindented(logged([&] {
        device_->connect();
        assertion = webauthn::assert_get(request({id}), *device_, nc::SecureBuffer());
    }));
    nc::logging::exchangeLevel(levelBefore);
    // The bytes of the credential id and the signature as a dump would write them.
    const auto dumped = [](const std::vector<std::uint8_t>& bytes) {
        std::string text;
        for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) {
            char piece[8];
            std::snprintf(piece, sizeof piece, "0x%x ", bytes[i]);
            text += piece;
        }
        return text;
    };
    const std::vector<std::string> parts{dumped(id), dumped(decodedBase64(assertion.signature)),
                                         dumped(decodedBase64(assertion.authenticatorData))};
    std::size_t dumps = 0;
    std::size_t lengths = 0;
    for (const LogLine& line : lines) {
        if (line.level != "XTRCE") continue;
        if (line.text.rfind("0x", 0) == 0) ++dumps;
        if (line.text.rfind("msg in hexa - len: ", 0) == 0) ++lengths;
        for (const std::string& part : parts)
            EXPECT_EQ(line.text.find(part), std::string::npos) << line.text;
    }
    // The SELECT of the open, command and answer; every other exchange by its lengths alone.
    EXPECT_EQ(dumps, 2u);
    EXPECT_GT(lengths, 2u);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{"XTRCE", "0x0 0xa4 0x4 0x0 0x8 0xa0 0x0 0x0 0x6 0x47 0x2f 0x0 0x1 "}),
              lines.end());
}

TEST_F(NfcFraming, ALongRequestIsChainedInChunksOf255Bytes)
{
    std::vector<std::vector<std::uint8_t>> ids;
    for (std::uint8_t i = 0; i < 10; ++i) ids.push_back(std::vector<std::uint8_t>(32, i));
    const auto onKey = addCredential(false);
    ids.push_back(onKey);
    device_->connect();
    const std::size_t before = commands().size();

    const Assertion assertion = webauthn::assert_get(request(ids), *device_, nc::SecureBuffer());
    EXPECT_EQ(decodedBase64(assertion.credentialId), onKey);
    EXPECT_EQ(qvsim::securityKeyRequests("Card key").back().allowList, ids);

    const auto transmissions = qvsim::smartCardTransmissions();
    std::vector<std::uint8_t> classes;
    for (std::size_t i = before; i < transmissions.size(); ++i) {
        classes.push_back(transmissions[i].command[0]);
        if (transmissions[i].command[0] == 0x90) {
            EXPECT_EQ(transmissions[i].command[4], 255);
            EXPECT_EQ(transmissions[i].answer, (std::vector<std::uint8_t>{0x90, 0x00}));
        }
    }
    ASSERT_GE(classes.size(), 2u);
    EXPECT_EQ(classes.front(), 0x90);
    EXPECT_EQ(classes.back(), 0x80);
    const auto& last = transmissions.back().command;
    EXPECT_EQ(last.back(), 0x00);  // Le
}

TEST_F(NfcFraming, ALongAnswerIsCollectedWithGetResponse)
{
    const auto first = addCredential(true, std::string(300, 'n'));
    addCredential(true, std::string(300, 'm'));
    device_->connect();

    const Assertion assertion = webauthn::assert_get(request({}), *device_, nc::SecureBuffer());
    EXPECT_EQ(decodedBase64(assertion.credentialId), first);
    bool askedForMore = false;
    for (const qvsim::SmartCardTransmission& transmission : qvsim::smartCardTransmissions())
        if (transmission.command.size() == 5 && transmission.command[0] == 0x00 &&
            transmission.command[1] == 0xC0)
            askedForMore = true;
    EXPECT_TRUE(askedForMore);
}

TEST_F(NfcFraming, AStatusWordOtherThanSuccessFailsTheOperation)
{
    const auto id = addCredential(false);
    insertKeyCardAnswering({{assertionApdu(id), {0x6F, 0x00}}});

    device_->connect();
    const Caught failed = caught<FidoException>(
        [&] { webauthn::assert_get(request({id}), *device_, nc::SecureBuffer()); });
    EXPECT_EQ(failed.message, "fido_dev_get_assert: Assertion error, fido error: (-2) " +
                                  std::string(fido_strerr(FIDO_ERR_RX)));
}

// A card that keeps answering 61 XX (more to come): its answer is read no further than the 2048
// bytes libfido2 takes, nor in more than 64 parts, and the operation fails as a failed exchange
// does, after a bounded number of GET RESPONSE commands.
TEST_F(NfcFraming, ACardThatKeepsAnnouncingMoreFailsTheOperationWithinABound)
{
    const auto id = addCredential(false);
    const std::vector<std::uint8_t> assertion = assertionApdu(id);
    struct Case {
        const char* what;
        std::uint8_t partSize;     // the data of each part; XX of 61 XX
        std::size_t getResponses;  // the GET RESPONSE commands sent before the operation fails
    };
    const Case cases[] = {
        {"255 bytes a part: the ninth would pass 2048", 0xFF, 8},
        {"no data a part", 0x00, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> part(c.partSize, 0x5A);
        part.push_back(0x61);
        part.push_back(c.partSize);
        const std::vector<std::uint8_t> getResponse{0x00, 0xC0, 0x00, 0x00, c.partSize};
        insertKeyCardAnswering({{assertion, part}, {getResponse, part}});
        NfcDevice device({"NFC Reader", 0, 0, "", "", "nfc"});
        device.connect();
        const std::size_t before = qvsim::smartCardTransmissions().size();

        const Caught failed = caught<FidoException>(
            [&] { webauthn::assert_get(request({id}), device, nc::SecureBuffer()); });
        EXPECT_EQ(failed.message, "fido_dev_get_assert: Assertion error, fido error: (-2) " +
                                      std::string(fido_strerr(FIDO_ERR_RX)));
        const auto transmissions = qvsim::smartCardTransmissions();
        ASSERT_GT(transmissions.size(), before);
        EXPECT_EQ(transmissions[before].command, assertion);
        std::size_t asked = 0;
        for (std::size_t i = before + 1; i < transmissions.size(); ++i) {
            EXPECT_EQ(transmissions[i].command, getResponse);
            ++asked;
        }
        EXPECT_EQ(asked, c.getResponses);
    }
}

TEST_F(NfcFraming, ACardRemovedAfterTheOpenFailsTheNextExchange)
{
    const auto id = addCredential(false);
    device_->connect();
    qvsim::removeSmartCard("NFC Reader");
    Caught failed;
    const auto lines = unindented(logged([&] {
        failed = caught<FidoException>(
            [&] { webauthn::assert_get(request({id}), *device_, nc::SecureBuffer()); });
    }));
    EXPECT_EQ(failed.message, "fido_dev_get_assert: Assertion error, fido error: (-2) " +
                                  std::string(fido_strerr(FIDO_ERR_RX)));
    const LogLine readError{
        "ERROR", "Error on nc::fido::custom_ctap::libfido2_functions::fido_nfc_read: "
                 "FidoCtap2NotConnectedDeviceException: Failed SCardTransmit: " +
                     nc::err::WinScardError(SCARD_W_REMOVED_CARD).toString()};
    EXPECT_NE(std::find(lines.begin(), lines.end(), readError), lines.end());
}

TEST_F(NfcFraming, ACardInTheFieldIsTouchedAtTheFirstPoll)
{
    device_->connect();
    EXPECT_TRUE(device_->get_touch_status(0, 1000));
    EXPECT_EQ(qvsim::securityKeyRequests("Card key").back().presence,
              qvsim::SecurityKeyPresenceEnd::Given);
    EXPECT_FALSE(device_->get_touch_status(2, 1000));  // nothing to cancel on a card
}

TEST_F(NfcFraming, ACardCannotCancel)
{
    device_->connect();
    const Caught failed = caught<FidoException>([&] { webauthn::cancel(*device_); });
    EXPECT_EQ(failed.message, "fido_dev_cancel: Unable to cancel the assertion, fido error: (-1) " +
                                  std::string(fido_strerr(FIDO_ERR_TX)));
}

TEST_F(NfcFraming, AU2fAppletOpensAsAU2fDevice)
{
    qvsim::SecurityKey u2f = namedKey("U2F card");
    u2f.fido2 = false;
    u2f.versions = {"U2F_V2"};
    plugReader("U2F Reader", SCARD_READER_TYPE_NFC, keyCard(u2f));
    NfcDevice device({"U2F Reader", 0, 0, "", "", "nfc"});
    device.connect();
    EXPECT_FALSE(device.is_fido2());
}

}  // namespace
