// What the smart-card and WebAuthn services ask of the software security keys: the APDU front end
// of a key that is the card of a reader, and the direct assertion of the WebAuthn dialog.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/sim/security_key_cbor.h"
#include "platform/sim/security_key_core.h"
#include "platform/sim/security_keys.h"
#include "tests/platform/security_key_checks.h"

namespace {

using qvsim::detail::cbor::Entry;
using qvsim::detail::cbor::Value;
using qvtest::Bytes;
using qvtest::kRp;
using qvtest::usbKey;

// Header, Lc 08 and the eight bytes of the applet's identifier, with no Le. ApduAnswers appends 00
// to get the same command with an Le.
const Bytes kSelectFido{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                        0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
// The status word of success. It is also the whole answer to each chained piece of a longer
// command.
const Bytes kOk{0x90, 0x00};

// The key differs from a USB one in its transport alone. It answers APDUs only after
// addSecurityKey and then enteredField: without the second, SELECT gets 6F 00.
qvsim::SecurityKey cardKey(const std::string& name)
{
    qvsim::SecurityKey key = usbKey(name);
    key.transport = qvsim::SecurityKeyTransport::Card;
    return key;
}

// A key the machine does not know gives no answer at all, which becomes empty bytes here. A test
// that must tell the two apart calls transmitApdu itself.
Bytes transmit(const std::string& key, const Bytes& apdu)
{
    return qvsim::keys::transmitApdu(key, apdu).value_or(Bytes{});
}

// An answer shorter than two bytes gives an empty result, so that a comparison with a status word
// fails instead of reading before the start.
Bytes statusWordOf(const Bytes& answer)
{
    return answer.size() < 2 ? Bytes{} : Bytes(answer.end() - 2, answer.end());
}

// A CTAP2 message: the command byte and its CBOR parameters.
Bytes message(std::uint8_t command, const Value& parameters)
{
    return qvtest::concat(Bytes{command}, qvsim::detail::cbor::encode(parameters));
}

// A CTAP2 authenticatorGetAssertion request: parameter 1 is the relying party, 2 the client data
// hash, 3 the allow list. A test that verifies the signature must append the same hash, by default
// 32 bytes of 0x33.
Bytes getAssertionMessage(const std::vector<Bytes>& allowList, std::uint8_t hashByte = 0x33)
{
    std::vector<Entry> parameters{
        {Value::integer(1), Value::textString(kRp)},
        {Value::integer(2), Value::byteString(Bytes(32, hashByte))}};
    // With no ids the parameter is left out altogether, not sent as an empty array.
    if (!allowList.empty()) {
        std::vector<Value> descriptors;
        // "id" stands before "type" because CTAP2's canonical CBOR puts the shorter key first.
        for (const Bytes& id : allowList)
            descriptors.push_back(
                Value::map({{Value::textString("id"), Value::byteString(id)},
                            {Value::textString("type"), Value::textString("public-key")}}));
        parameters.emplace_back(Value::integer(3), Value::array(std::move(descriptors)));
    }
    return message(0x02, Value::map(std::move(parameters)));
}

// A short CTAP APDU carrying `data`, with Le 00.
Bytes ctapApdu(const Bytes& data, std::uint8_t cla = 0x80)
{
    // Lc is a single byte, so `data` may hold at most 255 bytes: 300 would be announced as 44.
    // Longer messages are cut into pieces, and all but the last are sent with class 0x90, which is
    // 0x80 with the chaining bit 0x10.
    Bytes apdu{cla, 0x10, 0x00, 0x00, static_cast<std::uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    apdu.push_back(0x00);
    return apdu;
}

// The CBOR body of a CTAP answer whose status is 0.
Value bodyOf(const Bytes& answer)
{
    // ASSERT macros need a function that returns void, so a failure is recorded here and an empty
    // answer leaves early, before its first byte is read.
    EXPECT_GE(answer.size(), 1u);
    if (answer.empty()) return {};
    EXPECT_EQ(answer[0], 0x00);
    // The caller has to strip the status word first, since everything after the CTAP status byte
    // is handed to the decoder. Bytes that do not decode become a default Value.
    return qvsim::detail::cbor::decode(answer.data() + 1, answer.size() - 1).value_or(Value{});
}

class SecurityKeyCore : public qvtest::SecurityKeyTest {};

TEST_F(SecurityKeyCore, ApduAnswers)
{
    struct Case {
        const char* what;
        Bytes apdu;
        Bytes answer;
    };
    qvsim::addSecurityKey(cardKey("card"));
    qvsim::keys::enteredField("card");
    const Bytes fido20{'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00};
    // In order: each row sees the key as the rows before it left it.
    const Case cases[] = {
        {"a CTAP message before SELECT", ctapApdu({0x04}), {0x69, 0x85}},
        {"SELECT of another applet",
         {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0, 0, 0, 0x03, 0x10, 0x10},
         {0x6A, 0x82}},
        {"still nothing selected", ctapApdu({0x04}), {0x69, 0x85}},
        {"GET RESPONSE with nothing to give", {0x00, 0xC0, 0x00, 0x00, 0x00}, {0x69, 0x85}},
        {"SELECT of the FIDO applet", kSelectFido, fido20},
        {"SELECT with Le", qvtest::concat(kSelectFido, {0x00}), fido20},
        {"an unknown instruction of the CTAP class", {0x80, 0x20, 0x00, 0x00}, {0x6D, 0x00}},
        {"an unknown instruction of the ISO class", {0x00, 0xB0, 0x00, 0x00, 0x10}, {0x6D, 0x00}},
        {"an unknown class", {0xA0, 0x10, 0x00, 0x00, 0x01, 0x04, 0x00}, {0x6E, 0x00}},
        {"Lc larger than the data", {0x80, 0x10, 0x00, 0x00, 0x05, 0x04}, {0x67, 0x00}},
        {"too short for a header", {0x80, 0x10, 0x00}, {0x67, 0x00}},
        {"CTAP with P1 set", {0x80, 0x10, 0x01, 0x00, 0x01, 0x04, 0x00}, {0x6A, 0x86}},
    };
    // The order matters: the first four rows need a key with no applet selected, the fifth selects
    // it, and the errors after that are then about the command itself and not about a missing
    // SELECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(transmit("card", c.apdu), c.answer);
    }
    // An unknown key is no card at all, so there is not even an error status word.
    EXPECT_EQ(qvsim::keys::transmitApdu("nobody", kSelectFido), std::nullopt);
}

// The pieces of a command, one after the other.
Bytes joined(std::initializer_list<Bytes> pieces)
{
    Bytes whole;
    for (const Bytes& piece : pieces) whole.insert(whole.end(), piece.begin(), piece.end());
    return whole;
}

// The length fields of ISO 7816-4's four cases, short and extended: a command is read only as far
// as its own bytes go, and one whose lengths do not fit them exactly is answered 67 00.
TEST_F(SecurityKeyCore, OnlyLengthsThatFitTheCommandAreRead)
{
    struct Case {
        const char* what;
        Bytes apdu;
        Bytes answer;  // the whole answer, or with `statusOnly` its status word
        // Set for the long CTAP message, where only the acceptance of its lengths matters and not
        // the body that comes back.
        bool statusOnly = false;
    };
    qvsim::addSecurityKey(cardKey("card"));
    qvsim::keys::enteredField("card");
    const Bytes fido20{'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00};
    // The CTAP rows below need the applet selected. Without it they would be answered 69 85
    // whatever their lengths.
    ASSERT_EQ(transmit("card", kSelectFido), fido20);
    const Bytes aid{0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
    const Bytes select{0x00, 0xA4, 0x04, 0x00};
    const Bytes getResponse{0x00, 0xC0, 0x00, 0x00};
    const Bytes ctap{0x80, 0x10, 0x00, 0x00};
    // GET RESPONSE with nothing waiting. In the well-formed rows this answer shows that the
    // lengths were accepted, as a bad length gives 67 00 instead.
    const Bytes nothingToGive{0x69, 0x85};
    const Bytes wrongLength{0x67, 0x00};
    // An extended length starts with 00 and takes two more bytes: 00 01 2C is 300, the CTAP
    // command byte and 299 bytes after it. In the malformed rows the count is off by little: 01 2D
    // announces 301 bytes where 300 follow, and Lc 06 before eight bytes leaves two over, where a
    // short Le is one byte.
    const Case cases[] = {
        // Well formed: each case, short and extended, is read and answered.
        {"case 1", getResponse, nothingToGive},
        {"case 2, short", joined({getResponse, {0x10}}), nothingToGive},
        {"case 2, short, Le 00", joined({getResponse, {0x00}}), nothingToGive},
        {"case 2, extended", joined({getResponse, {0x00, 0x01, 0x00}}), nothingToGive},
        {"case 3, short", joined({select, {0x08}, aid}), fido20},
        {"case 4, short", joined({select, {0x08}, aid, {0x00}}), fido20},
        {"case 3, extended", joined({select, {0x00, 0x00, 0x08}, aid}), fido20},
        {"case 4, extended", joined({select, {0x00, 0x00, 0x08}, aid, {0x01, 0x00}}), fido20},
        {"case 4, extended, a CTAP message of 300 bytes",
         joined({ctap, {0x00, 0x01, 0x2C, 0x04}, Bytes(299, 0xA0), {0x00, 0x00}}), kOk, true},
        // Lengths that do not fit the bytes.
        {"no byte", {}, wrongLength},
        {"one byte", {0x00}, wrongLength},
        {"three bytes", {0x00, 0xA4, 0x04}, wrongLength},
        {"extended lengths announced, one length byte", joined({ctap, {0x00, 0x01}}), wrongLength},
        {"extended Le cut short by a byte", joined({getResponse, {0x00, 0x01}}), wrongLength},
        {"extended Lc of 0 with data", joined({ctap, {0x00, 0x00, 0x00, 0x04}}), wrongLength},
        {"short Lc larger than the data", joined({select, {0x09}, aid}), wrongLength},
        {"short Lc smaller than the data by two", joined({select, {0x06}, aid}), wrongLength},
        {"short Lc of 255 with one byte", joined({select, {0xFF, 0x01}}), wrongLength},
        {"extended Lc with a short Le", joined({select, {0x00, 0x00, 0x08}, aid, {0x00}}),
         wrongLength},
        {"extended Lc with three bytes of Le",
         joined({select, {0x00, 0x00, 0x08}, aid, {0x00, 0x00, 0x00}}), wrongLength},
        {"extended Lc larger than the data",
         joined({select, {0x00, 0x01, 0x2D}, Bytes(300, 0x42)}), wrongLength},
        {"extended Lc of 65535 with one byte", joined({select, {0x00, 0xFF, 0xFF, 0x01}}),
         wrongLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes answer = transmit("card", c.apdu);
        // The failure message names the row through the trace above, so one bad row does not hide
        // the others.
        EXPECT_EQ(c.statusOnly ? statusWordOf(answer) : answer, c.answer);
    }
    // The malformed commands changed nothing: the applet is still selected.
    EXPECT_EQ(statusWordOf(transmit("card", ctapApdu({0x04}))), kOk);
}

TEST_F(SecurityKeyCore, TheAppletAnswersWithTheKeysVersion)
{
    struct Case {
        std::vector<std::string> versions;
        // When false, FIDO2 entries in `versions` are passed over: the last row lists FIDO_2_0 and
        // still answers U2F_V2.
        bool fido2;
        std::string answer;
    };
    const Case cases[] = {
        {{"FIDO_2_0"}, true, "FIDO_2_0"},
        {{"U2F_V2", "FIDO_2_0", "FIDO_2_1"}, true, "FIDO_2_1"},
        {{"U2F_V2"}, true, "U2F_V2"},
        {{"U2F_V2", "FIDO_2_0"}, false, "U2F_V2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each row adds a key of the same name, so the one before it has to go first, along with
        // its selected applet.
        qvsim::reset();
        qvsim::SecurityKey key = cardKey("card");
        key.versions = c.versions;
        key.fido2 = c.fido2;
        qvsim::addSecurityKey(key);
        qvsim::keys::enteredField("card");
        EXPECT_EQ(transmit("card", kSelectFido),
                  qvtest::concat(Bytes(c.answer.begin(), c.answer.end()), kOk));
    }
}

TEST_F(SecurityKeyCore, ShortAndExtendedLcCarryTheSameMessage)
{
    qvsim::SecurityKey key = cardKey("card");
    // Two versions are set so that the decoded list has a second entry to check.
    key.versions = {"FIDO_2_0", "FIDO_2_1"};
    qvsim::addSecurityKey(key);
    qvsim::keys::enteredField("card");
    ASSERT_EQ(statusWordOf(transmit("card", kSelectFido)), kOk);

    const Bytes shortForm = transmit("card", ctapApdu({0x04}));
    // The same one-byte message with extended lengths: 00 00 01 is Lc 1, then the command 04, then
    // 00 00 as Le.
    const Bytes extended =
        transmit("card", {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00});
    EXPECT_EQ(shortForm, extended);
    ASSERT_EQ(statusWordOf(shortForm), kOk);
    // The two status bytes are cut off here, and bodyOf skips the CTAP status in front.
    const Value info = bodyOf(Bytes(shortForm.begin(), shortForm.end() - 2));
    ASSERT_NE(info.find(1), nullptr);
    // This has to stop the test on failure, because the next line indexes the second item.
    ASSERT_EQ(info.find(1)->items.size(), 2u);
    EXPECT_EQ(info.find(1)->items[1].text, "FIDO_2_1");
    // Canonical: the answer is written exactly as its own model encodes again.
    EXPECT_EQ(qvsim::detail::cbor::encode(info), Bytes(shortForm.begin() + 1, shortForm.end() - 2));
}

TEST_F(SecurityKeyCore, AChainedRequestAndALongAnswerThroughGetResponse)
{
    qvsim::addSecurityKey(cardKey("card"));
    qvsim::keys::enteredField("card");
    // A user name of 300 bytes comes back in the answer and alone pushes it past the 256 bytes
    // that one short answer holds.
    const std::string longName(300, 'n');
    const auto added = qvsim::addSecurityKeyCredential(
        "card", {.rpId = kRp, .userId = {9}, .userName = longName, .resident = true});
    ASSERT_EQ(statusWordOf(transmit("card", kSelectFido)), kOk);

    // An allow list of several ids makes the request longer than one short APDU carries.
    std::vector<Bytes> allowList;
    // Five ids the key never issued, 320 bytes together. The real one goes last, so the key finds
    // it only if the whole chain was put together again.
    for (std::uint8_t i = 0; i < 5; ++i) allowList.push_back(Bytes(64, i));
    allowList.push_back(added.id);
    const Bytes request = getAssertionMessage(allowList);
    ASSERT_GT(request.size(), 255u);

    // Chunks of 255 bytes, each but the last chained.
    std::size_t sent = 0;
    // The comparison is strict so that a rest of exactly 255 bytes goes out as the last, unchained
    // command. The chain always ends with a command of class 0x80, which brings the answer.
    while (request.size() - sent > 255) {
        const Bytes chunk(request.begin() + static_cast<std::ptrdiff_t>(sent),
                          request.begin() + static_cast<std::ptrdiff_t>(sent + 255));
        EXPECT_EQ(transmit("card", ctapApdu(chunk, 0x90)), kOk);
        sent += 255;
    }
    Bytes answer = transmit(
        "card",
        ctapApdu(Bytes(request.begin() + static_cast<std::ptrdiff_t>(sent), request.end())));
    // 256 bytes of data and the status word. The test must stop here if there are fewer, since the
    // status bytes are read by index below.
    ASSERT_GE(answer.size(), 258u);
    EXPECT_EQ(answer.size(), 258u);
    EXPECT_EQ(answer[256], 0x61);
    Bytes whole(answer.begin(), answer.begin() + 256);
    // After 61 the second status byte says how many bytes still wait, and it becomes the Le of GET
    // RESPONSE. With 61 50, for example, 80 bytes are asked for and 82 come back with their status
    // word.
    const std::uint8_t left = answer[257];
    answer = transmit("card", {0x00, 0xC0, 0x00, 0x00, left});
    ASSERT_EQ(statusWordOf(answer), kOk);
    EXPECT_EQ(answer.size(), static_cast<std::size_t>(left) + 2);
    whole.insert(whole.end(), answer.begin(), answer.end() - 2);

    const Value body = bodyOf(whole);
    ASSERT_NE(body.find(4), nullptr);
    EXPECT_EQ(body.find(4)->find("name")->text, longName);
    // Byte 32 is the flags, right after the 32 bytes of the relying party's hash. The signature
    // covers this data followed by the client data hash.
    const Bytes data = body.find(2)->bytes;
    EXPECT_EQ(data[32], 0x01);  // a card in the field: the tap is presence
    EXPECT_TRUE(qvtest::verifiesEs256(added.publicKeyPem, qvtest::concat(data, Bytes(32, 0x33)),
                                      body.find(3)->bytes));

    const auto record = qvsim::securityKeyRequests("card").back();
    EXPECT_EQ(record.frontEnd, qvsim::SecurityKeyFrontEnd::Apdu);
    EXPECT_EQ(record.allowList, allowList);
    EXPECT_EQ(record.presence, qvsim::SecurityKeyPresenceEnd::Given);
}

TEST_F(SecurityKeyCore, LeavingTheFieldForgetsTheAppletAndInsertionUnblocksThePin)
{
    qvsim::SecurityKey key = qvtest::pinKey("card", "4711");
    key.transport = qvsim::SecurityKeyTransport::Card;
    qvsim::addSecurityKey(key);
    const auto added = qvsim::addSecurityKeyCredential("card", {.rpId = kRp});
    EXPECT_EQ(transmit("card", kSelectFido), Bytes({0x6F, 0x00}));  // not in a reader yet
    qvsim::keys::enteredField("card");

    qvsim::keys::Assertion assertion;
    const std::array<std::uint8_t, 32> hash{};
    // The first two wrong PINs are answered 0x31, and the third one in a row 0x34: the PIN is
    // blocked until the key is powered anew, though tries remain of its eight. The right PIN is
    // then refused as well.
    for (int expected : {0x31, 0x31, 0x34})
        EXPECT_EQ(qvsim::keys::getAssertion("card", kRp, hash, {added.id}, "0000", assertion),
                  expected);
    EXPECT_EQ(qvsim::keys::getAssertion("card", kRp, hash, {added.id}, "4711", assertion), 0x34);
    // Selected on purpose, so that leaving the field has something to forget.
    ASSERT_EQ(statusWordOf(transmit("card", kSelectFido)), kOk);

    qvsim::keys::leftField("card");
    qvsim::keys::enteredField("card");
    EXPECT_EQ(transmit("card", ctapApdu({0x04})), Bytes({0x69, 0x85}));
    EXPECT_EQ(qvsim::keys::getAssertion("card", kRp, hash, {added.id}, "4711", assertion), 0);
    // 0x05 is user presence (0x01) with user verification (0x04), which the accepted PIN adds.
    EXPECT_EQ(assertion.authenticatorData[32], 0x05);
}

TEST_F(SecurityKeyCore, TheServicesAssertion)
{
    qvsim::addSecurityKey(qvtest::pinKey("k", "4711"));
    const auto resident = qvsim::addSecurityKeyCredential(
        "k", {.rpId = kRp, .userId = {4, 2}, .userName = "erin", .resident = true});
    const auto plain = qvsim::addSecurityKeyCredential("k", {.rpId = kRp});
    std::array<std::uint8_t, 32> hash{};
    hash.fill(0x77);
    const Bytes hashBytes(hash.begin(), hash.end());
    qvsim::keys::Assertion assertion;

    // An id the key does not hold is passed over and the next one is used. Without a PIN the
    // assertion still succeeds on a key that has one set, but its flags show presence only.
    ASSERT_EQ(
        qvsim::keys::getAssertion("k", kRp, hash, {Bytes{1}, plain.id}, std::nullopt, assertion),
        0);
    EXPECT_EQ(assertion.credentialId, plain.id);
    EXPECT_EQ(assertion.authenticatorData[32], 0x01);
    EXPECT_TRUE(assertion.userId.empty());
    EXPECT_TRUE(qvtest::verifiesEs256(plain.publicKeyPem,
                                      qvtest::concat(assertion.authenticatorData, hashBytes),
                                      assertion.signature));

    // An empty allow list can find only resident credentials, so the plain one for the same
    // relying party is not chosen. The call overwrites `assertion`, which is why the first result
    // is checked before it.
    ASSERT_EQ(qvsim::keys::getAssertion("k", kRp, hash, {}, "4711", assertion), 0);
    EXPECT_EQ(assertion.credentialId, resident.id);
    EXPECT_EQ(assertion.userId, Bytes({4, 2}));
    EXPECT_EQ(assertion.authenticatorData[32], 0x05);
    const auto record = qvsim::securityKeyRequests("k").back();
    EXPECT_EQ(record.frontEnd, qvsim::SecurityKeyFrontEnd::Service);
    EXPECT_TRUE(record.pinTokenUsed);
    EXPECT_EQ(record.clientDataHash, hashBytes);

    EXPECT_EQ(qvsim::keys::getAssertion("k", "other.example", hash, {}, std::nullopt, assertion),
              0x2E);
    // -1 is no CTAP status: it tells an unknown key from one that is known but unplugged, which
    // gives 0x2F.
    EXPECT_EQ(qvsim::keys::getAssertion("nobody", kRp, hash, {}, std::nullopt, assertion), -1);
    qvsim::unplugSecurityKey("k");
    EXPECT_EQ(qvsim::keys::getAssertion("k", kRp, hash, {}, std::nullopt, assertion), 0x2F);
}

TEST_F(SecurityKeyCore, TheMachinesKeys)
{
    qvsim::addSecurityKey(usbKey("b"));
    qvsim::addSecurityKey(usbKey("a"));
    qvsim::addSecurityKey(cardKey("card"));
    EXPECT_TRUE(qvsim::keys::exists("card"));
    EXPECT_FALSE(qvsim::keys::exists("nobody"));
    // Added as "b" then "a", so the list is shown to keep the order of adding and not to sort. The
    // card key is left out.
    EXPECT_EQ(qvsim::keys::pluggedUsbKeys(), (std::vector<std::string>{"b", "a"}));
    qvsim::reset();
    EXPECT_FALSE(qvsim::keys::exists("b"));
    EXPECT_TRUE(qvsim::keys::pluggedUsbKeys().empty());
}

}  // namespace
