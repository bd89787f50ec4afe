// The "security_keys" and "webauthn" members of machine profiles: what they may say, how a
// refusal names its member, and a profile applied to the machine's software security keys, its
// smart-card service (an NFC key as the card of its reader) and its WebAuthn service, read back
// through the machine's controls, WinSCard and the "webauthn" library.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/security_key_core.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/sim/webauthn.h"
#include "platform/winscard.h"
#include "tests/platform/webauthn_client.h"
#include "tests/support/raised.h"
#include "tools/logonui/profile.h"

namespace {

using qvlogonui::ProfileError;
using Bytes = std::vector<std::uint8_t>;

// Feeds one profile to the parser test and, through the AppliedSecurityKeys fixture, to a freshly
// reset machine that is read back by its controls, WinSCard and the WebAuthn library. Key A spells
// most members out, Key B is unplugged and has no PIN set, Key C leaves nearly all to the
// defaults, and Tap key lies on a reader that gives no card of its own. The tests lean on the
// order of keys, readers and outcomes and on the base64 ids: "BwgJ" is 7, 8, 9 and "BAUG" is 4, 5,
// 6.
constexpr const char* kProfile = R"({
  "smart_cards": {"readers": [{"name": "NFC Reader", "device_type": 256},
                              {"name": "Reader B", "card": {"atr": "3B 02 43 43"}}]},
  "security_keys": [
    {"name": "Key A", "presence": "wait", "presence_timeout_ms": 0, "pin": "1234", "pin_tries": 5,
     "versions": ["FIDO_2_0", "FIDO_2_1"], "extensions": [],
     "credentials": [{"rp_id": "idp.example", "id": "AQID", "user": "alice", "resident": true, "sign_count": 41},
                     {"rp_id": "other.example"}]},
    {"name": "Key B", "plugged": false, "pin": null, "presence": "never", "presence_timeout_ms": 5,
     "credentials": [{"rp_id": "idp.example", "id": "BwgJ"}]},
    {"name": "Key C", "credentials": [{"rp_id": "idp.example", "id": "BAUG"}]},
    {"name": "Tap key", "transport": "nfc", "reader": "NFC Reader", "fido2": true}
  ],
  "webauthn": {"api_version": 1, "outcomes": [
    {"dialog": "result", "result": "0x800704C7"},
    {"dialog": "result", "result": 1223},
    {"dialog": "no_assertion"},
    {"dialog": "key", "key": "Key C"},
    {"dialog": "held_open"}
  ]}
})";

// Sent twice by the NFC test: through WinSCard while the key lies on its reader, and straight to
// the key's core once it is taken off, so that the two answers differ by the key's place alone.
const Bytes kSelectFidoApplet = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};

// Parses without applying, so the expectations are about the profile's own structures and no
// simulated machine needs a reset. Keys are found by their index, which is their order in
// kProfile.
TEST(ProfileSecurityKeys, ReadsKeysWithTheirDefaultsAndPutsAnNfcKeyOnItsReader)
{
    const auto profile = qvlogonui::parseProfile(kProfile);
    ASSERT_EQ(profile.securityKeys.size(), 4u);
    const qvsim::SecurityKey& a = profile.securityKeys[0].key;
    EXPECT_EQ(a.transport, qvsim::SecurityKeyTransport::Usb);
    EXPECT_TRUE(a.plugged);
    EXPECT_EQ(a.versions, (std::vector<std::string>{"FIDO_2_0", "FIDO_2_1"}));
    EXPECT_TRUE(a.extensions.empty());
    EXPECT_EQ(a.pinState, qvsim::SecurityKeyPin::Set);
    EXPECT_EQ(a.pinTries, 5u);
    EXPECT_EQ(a.presence, qvsim::SecurityKeyPresence::Wait);
    // Zero is a value of its own here and must not fall back to the default, which Key C shows to
    // be 30,000 ms.
    EXPECT_EQ(a.presenceTimeout.count(), 0);
    ASSERT_EQ(profile.securityKeys[0].credentials.size(), 2u);
    const auto& first = profile.securityKeys[0].credentials[0];
    // Base64 "AQID" is the four 6-bit values 0, 16, 8 and 3, which join into the bytes 1, 2, 3.
    EXPECT_EQ(first.id, (Bytes{1, 2, 3}));
    EXPECT_EQ(first.userName, "alice");
    // The profile gives no user id: the bytes of the user name serve as one.
    EXPECT_EQ(first.userId, (Bytes{'a', 'l', 'i', 'c', 'e'}));
    EXPECT_TRUE(first.resident);
    EXPECT_EQ(first.signCount, 41u);
    // Left out: a random id and key, made when the credential is put on the key.
    EXPECT_TRUE(profile.securityKeys[0].credentials[1].id.empty());
    EXPECT_TRUE(profile.securityKeys[0].credentials[1].privateKeyPem.empty());

    EXPECT_FALSE(profile.securityKeys[1].key.plugged);
    // A "pin" of null means a key that could have a PIN but has none, unlike a profile without the
    // member, which gives Unsupported as for Key C below.
    EXPECT_EQ(profile.securityKeys[1].key.pinState, qvsim::SecurityKeyPin::NotSet);
    EXPECT_EQ(profile.securityKeys[1].key.presence, qvsim::SecurityKeyPresence::Never);

    const qvsim::SecurityKey& c = profile.securityKeys[2].key;  // every default
    EXPECT_EQ(c.versions, (std::vector<std::string>{"FIDO_2_0"}));
    EXPECT_EQ(c.extensions, (std::vector<std::string>{"hmac-secret"}));
    EXPECT_EQ(c.pinState, qvsim::SecurityKeyPin::Unsupported);
    EXPECT_EQ(c.presence, qvsim::SecurityKeyPresence::Touch);
    EXPECT_EQ(c.presenceTimeout.count(), 30'000);

    // "nfc" becomes the Card transport, because such a key is reached through a smart-card reader
    // and not as a USB device.
    EXPECT_EQ(profile.securityKeys[3].key.transport, qvsim::SecurityKeyTransport::Card);
    ASSERT_TRUE(profile.smartCards);
    const auto& nfcReader = profile.smartCards->readers[0];
    // "NFC Reader" has no "card" in the profile. The parser puts one there for the key whose
    // "reader" names it, which is why a reader with a card of its own is refused for an NFC key.
    ASSERT_TRUE(nfcReader.card);
    EXPECT_EQ(nfcReader.card->securityKey, "Tap key");
    // This answer-to-reset comes from the parser, since neither the key nor its reader states one.
    EXPECT_EQ(nfcReader.card->atr, (Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}));
    // A card written out in the profile carries no key name, and that absence is what tells it
    // from an NFC key's card.
    EXPECT_EQ(profile.smartCards->readers[1].card->securityKey, std::nullopt);

    ASSERT_TRUE(profile.webAuthn);
    EXPECT_EQ(profile.webAuthn->apiVersion, 1u);
    ASSERT_EQ(profile.webAuthn->outcomes.size(), 5u);
    // The text is read as a 32-bit pattern, so the stored value is negative: 2147943623 -
    // 4294967296 = -2147023673. The cast gives the literal the same signed type for the
    // comparison.
    EXPECT_EQ(profile.webAuthn->outcomes[0].result, static_cast<std::int32_t>(0x800704C7));
    // A small number stays as it is and is not wrapped into a failure HRESULT.
    EXPECT_EQ(profile.webAuthn->outcomes[1].result, 1223);
    EXPECT_EQ(profile.webAuthn->outcomes[3].key, "Key C");
    // No "pin" on a key outcome stays distinct from an empty one, which the parser refuses.
    EXPECT_EQ(profile.webAuthn->outcomes[3].pin, std::nullopt);

    // What the user's hands can get at is worked out from the parsed profile alone, before
    // anything is applied. Both readers are listed: one holds the NFC key's card, the other a card
    // of its own.
    const auto reach = qvlogonui::userReach(profile);
    EXPECT_EQ(reach.securityKeys.at("Key A"), qvlogonui::ReachableKey::Usb);
    EXPECT_EQ(reach.securityKeys.at("Tap key"), qvlogonui::ReachableKey::Nfc);
    EXPECT_EQ(reach.cardReaders, (std::set<std::string>{"NFC Reader", "Reader B"}));
    EXPECT_FALSE(reach.pcscLite);
}

// Runs a table of profiles with one fault each and looks for the path of the member at fault in
// the refusal. Many rows sit just past a limit: a "presence_timeout_ms" of 86400001 is one above a
// day, and a "sign_count" of 4294967296 is one above 32 bits. The id rows hold the decoder to
// padded standard base64: "AQI" lacks its padding, "AQID=" has one sign too many, "-_8=" uses the
// URL alphabet, and an empty id is refused too.
TEST(ProfileSecurityKeys, RefusalsNameTheMemberAtFault)
{
    // Opens a profile with two readers, R without a card and S with one, and ends in a comma so
    // that a row can add its "security_keys" and the outer braces. Reader T, which one row names,
    // is left out on purpose.
    const std::string readers = R"("smart_cards": {"readers": [{"name": "R"}, {"name": "S", "card": {"atr": "3B00"}}]}, )";
    const struct {
        // Owns its text, because some rows are joined from the readers above and a literal at run
        // time.
        std::string profile;
        // The path as the refusal writes it, with indexes from 0 and without the quotes the check
        // adds.
        const char* member;
    } cases[] = {
        {R"({"security_keys": {}})", "security_keys"},
        {R"({"security_keys": [{}]})", "security_keys[0].name"},
        {R"({"security_keys": [{"name": "K", "transprt": "usb"}]})", "security_keys[0].transprt"},
        {R"({"security_keys": [{"name": "K", "transport": "bluetooth"}]})", "security_keys[0].transport"},
        {R"({"security_keys": [{"name": "K"}, {"name": "K"}]})", "security_keys[1].name"},
        {R"({"security_keys": [{"name": "K", "fido2": "yes"}]})", "security_keys[0].fido2"},
        {R"({"security_keys": [{"name": "K", "versions": []}]})", "security_keys[0].versions"},
        {R"({"security_keys": [{"name": "K", "versions": ["FIDO_2_0", "FIDO_3"]}]})", "security_keys[0].versions[1]"},
        {R"({"security_keys": [{"name": "K", "extensions": ["hmac"]}]})", "security_keys[0].extensions[0]"},
        {R"({"security_keys": [{"name": "K", "pin": ""}]})", "security_keys[0].pin"},
        {R"({"security_keys": [{"name": "K", "pin": 1234}]})", "security_keys[0].pin"},
        {R"({"security_keys": [{"name": "K", "pin": "1234", "pin_tries": 9}]})", "security_keys[0].pin_tries"},
        {R"({"security_keys": [{"name": "K", "pin": null, "pin_tries": 3}]})", "security_keys[0].pin_tries"},
        {R"({"security_keys": [{"name": "K", "presence": "sometimes"}]})", "security_keys[0].presence"},
        {R"({"security_keys": [{"name": "K", "presence_timeout_ms": -1}]})", "security_keys[0].presence_timeout_ms"},
        {R"({"security_keys": [{"name": "K", "presence_timeout_ms": 86400001}]})",
         "security_keys[0].presence_timeout_ms"},
        {R"({"security_keys": [{"name": "K", "plugged": 1}]})", "security_keys[0].plugged"},
        // Where a key is: a USB key is plugged, an NFC key lies on a reader of "smart_cards" that
        // gives no card of its own, on the simulated service.
        {R"({"security_keys": [{"name": "K", "reader": "R"}]})", "security_keys[0].reader"},
        {R"({"security_keys": [{"name": "K", "transport": "nfc"}]})", "security_keys[0].reader"},
        {"{" + readers + R"("security_keys": [{"name": "K", "transport": "nfc", "reader": "R", "plugged": true}]})",
         "security_keys[0].plugged"},
        {R"({"security_keys": [{"name": "K", "transport": "nfc", "reader": "R"}]})", "security_keys[0].reader"},
        {"{" + readers + R"("security_keys": [{"name": "K", "transport": "nfc", "reader": "T"}]})",
         "security_keys[0].reader"},
        {"{" + readers + R"("security_keys": [{"name": "K", "transport": "nfc", "reader": "S"}]})",
         "security_keys[0].reader"},
        {"{" + readers + R"("security_keys": [{"name": "K", "transport": "nfc", "reader": "R"},
                                              {"name": "L", "transport": "nfc", "reader": "R"}]})",
         "security_keys[1].reader"},
        {R"({"smart_cards": {"back_end": "pcsc-lite", "readers": [{"name": "R"}]},
             "security_keys": [{"name": "K", "transport": "nfc", "reader": "R"}]})",
         "security_keys[0].reader"},
        // Credentials.
        {R"({"security_keys": [{"name": "K", "credentials": {}}]})", "security_keys[0].credentials"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"id": "AQID"}]}]})", "security_keys[0].credentials[0].rp_id"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a", "id": "AQI"}]}]})",
         "security_keys[0].credentials[0].id"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a", "id": "AQID="}]}]})",
         "security_keys[0].credentials[0].id"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a", "id": "-_8="}]}]})",
         "security_keys[0].credentials[0].id"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a", "id": ""}]}]})",
         "security_keys[0].credentials[0].id"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a", "sign_count": 4294967296}]}]})",
         "security_keys[0].credentials[0].sign_count"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a", "user_name": "x"}]}]})",
         "security_keys[0].credentials[0].user_name"},
        {R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a", "resident": "no"}]}]})",
         "security_keys[0].credentials[0].resident"},
        // The WebAuthn service.
        {R"({"webauthn": []})", "webauthn"},
        {R"({"webauthn": {"version": 4}})", "webauthn.version"},
        {R"({"webauthn": {"api_version": -1}})", "webauthn.api_version"},
        {R"({"webauthn": {"api_version": 4294967296}})", "webauthn.api_version"},
        {R"({"webauthn": {"outcomes": {}}})", "webauthn.outcomes"},
        {R"({"webauthn": {"outcomes": [{}]}})", "webauthn.outcomes[0].dialog"},
        {R"({"webauthn": {"outcomes": [{"dialog": "cancel"}]}})", "webauthn.outcomes[0].dialog"},
        {R"({"webauthn": {"outcomes": [{"dialog": "no_assertion"}, {"dialog": "key", "key": "Nobody"}]}})",
         "webauthn.outcomes[1].key"},
        {R"({"security_keys": [{"name": "K"}], "webauthn": {"outcomes": [{"dialog": "key", "key": "K", "pin": ""}]}})",
         "webauthn.outcomes[0].pin"},
        {R"({"webauthn": {"outcomes": [{"dialog": "result"}]}})", "webauthn.outcomes[0].result"},
        {R"({"webauthn": {"outcomes": [{"dialog": "result", "result": "800704C7"}]}})", "webauthn.outcomes[0].result"},
        {R"({"webauthn": {"outcomes": [{"dialog": "result", "result": "0x1800704C7"}]}})", "webauthn.outcomes[0].result"},
        {R"({"webauthn": {"outcomes": [{"dialog": "result", "result": 4294967296}]}})", "webauthn.outcomes[0].result"},
        {R"({"webauthn": {"outcomes": [{"dialog": "result", "result": -2147483649}]}})", "webauthn.outcomes[0].result"},
        {R"({"webauthn": {"outcomes": [{"dialog": "result", "result": 1.5}]}})", "webauthn.outcomes[0].result"},
        {R"({"webauthn": {"outcomes": [{"dialog": "held_open", "result": 1}]}})", "webauthn.outcomes[0].result"},
    };
    for (const auto& c : cases) {
        // Copied into a string at once, so that the text does not hang on the lifetime of the
        // exception it comes from.
        const std::string message =
            qvtest::raised<ProfileError>([&] { qvlogonui::parseProfile(c.profile); }).what();
        // The quotes on both sides make the match exact: without them "security_keys[0].pin" would
        // also be found in a message about "security_keys[0].pin_tries".
        EXPECT_NE(message.find(std::string("\"") + c.member + "\""), std::string::npos) << c.profile << "\n" << message;
    }
}

// One HRESULT may be written as hexadecimal text, as an unsigned number or as a signed one.
// 0x80090036 is 2148073526, and 2148073526 - 4294967296 = -2146893770, so the first three outcomes
// must end up equal. The refusal table has the neighbours of this range, 4294967296 and
// -2147483649, which fit neither reading of 32 bits.
TEST(ProfileSecurityKeys, ResultsTakeEveryFormOfAnHresult)
{
    const auto profile = qvlogonui::parseProfile(R"({"webauthn": {"outcomes": [
        {"dialog": "result", "result": "0x80090036"}, {"dialog": "result", "result": 2148073526},
        {"dialog": "result", "result": -2146893770}, {"dialog": "result", "result": "0x4C7"}]}})");
    std::vector<std::int32_t> results;
    for (const auto& outcome : profile.webAuthn->outcomes) {
        // The kind is checked too, since the number alone would not show that the outcome ends the
        // dialog with a result.
        EXPECT_EQ(outcome.kind, qvsim::WebAuthnOutcome::Kind::Result);
        results.push_back(outcome.result);
    }
    const auto cancelled = static_cast<std::int32_t>(0x80090036);
    EXPECT_EQ(results, (std::vector<std::int32_t>{cancelled, cancelled, cancelled, 0x4C7}));
}

// Applies kProfile to the simulated machine before each test and checks afterwards that the test
// left nothing open. The machine's state is global, so the reset on both sides keeps keys, readers
// and queued outcomes from leaking between tests.
class AppliedSecurityKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the profile is applied: readers left by an earlier test would make
        // applyProfile refuse those of the same name.
        qvsim::reset();
        applied_ = qvlogonui::applyProfile(qvlogonui::parseProfile(kProfile));
    }
    void TearDown() override
    {
        // The counts are read before the reset, so that they speak of what the test itself left
        // behind. A test must therefore close its card handles and contexts, let its key requests
        // end and free its assertions.
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u);
        EXPECT_EQ(qvsim::liveWebAuthnAssertions(), 0u);
        qvsim::reset();
    }

    // A getAssertion on the key's core for "idp.example" with `allowed`.
    static int assertion(const std::string& key, const std::vector<Bytes>& allowed, qvsim::keys::Assertion& out)
    {
        // The 32 zero bytes will do because the tests look at the status and the authenticator
        // data and do not verify a signature. The return value is the status, 0 when `out` has
        // been filled.
        return qvsim::keys::getAssertion(key, "idp.example", std::array<std::uint8_t, 32>{}, allowed, std::nullopt, out);
    }

    // Keeps what applyProfile returns, above all the cards by reader name, for tests that compare
    // them with the machine.
    qvlogonui::AppliedProfile applied_;
};

TEST_F(AppliedSecurityKeys, KeysArePluggedWithTheirCredentialsPinAndPresence)
{
    // Key B is missing because the profile leaves it unplugged, and Tap key because it lies on a
    // reader and is no USB device.
    EXPECT_EQ(qvsim::keys::pluggedUsbKeys(), (std::vector<std::string>{"Key A", "Key C"}));
    const auto credentials = qvsim::securityKeyCredentials("Key A");
    ASSERT_EQ(credentials.size(), 2u);
    EXPECT_EQ(credentials[0].rpId, "idp.example");
    EXPECT_EQ(credentials[0].id, (Bytes{1, 2, 3}));
    EXPECT_EQ(credentials[0].userName, "alice");
    EXPECT_TRUE(credentials[0].resident);
    EXPECT_EQ(credentials[0].signCount, 41u);
    EXPECT_EQ(credentials[1].rpId, "other.example");
    // The profile gives this credential no id, so one of 32 bytes was made while it was put on the
    // key.
    EXPECT_EQ(credentials[1].id.size(), 32u);
    EXPECT_EQ(qvsim::securityKeyPinTries("Key A"), 5u);
    // No PIN is set on Key B, so there is no count of tries to give, which is not the same as zero
    // tries left.
    EXPECT_EQ(qvsim::securityKeyPinTries("Key B"), std::nullopt);

    // "wait" without a limit: the touch made before the request is kept for it.
    EXPECT_FALSE(qvsim::touchSecurityKey("Key A"));
    qvsim::keys::Assertion out;
    // The touch has to come first: the call runs on this same thread, so with a key that waits
    // without limit nobody could touch it later and the test would hang.
    ASSERT_EQ(assertion("Key A", {{1, 2, 3}}, out), 0);
    // Authenticator data without extensions or a new credential is 32 bytes of RP ID hash, 1 byte
    // of flags and a 4-byte big-endian counter: 32 + 1 + 4 = 37. That puts the flags at index 32
    // and the counter's lowest byte at 36, and the size is asserted before either is read.
    ASSERT_EQ(out.authenticatorData.size(), 37u);
    EXPECT_EQ(out.authenticatorData[32], 0x01);  // user present
    EXPECT_EQ(out.authenticatorData[36], 42);    // one above the profile's counter

    // "never" within 5 ms, once the key unplugged in the profile is plugged in.
    qvsim::plugSecurityKey("Key B");
    // The id is the one the profile gives Key B for this RP, so the failure comes from the missing
    // touch and not from a missing credential.
    EXPECT_EQ(assertion("Key B", {{7, 8, 9}}, out), 0x2F);
}

// Follows the key from the profile to a card that WinSCard can connect to, then takes it off the
// reader and asks its core again.
TEST_F(AppliedSecurityKeys, AnNfcKeyIsTheT1CardOfItsReaderUntilItIsTakenOut)
{
    // Cards are counted, not keys: Tap key's and that of Reader B. The USB keys add none.
    ASSERT_EQ(applied_.readerCards.size(), 2u);
    const qvsim::SmartCard& card = applied_.readerCards.at("NFC Reader");
    EXPECT_EQ(card.securityKey, "Tap key");
    EXPECT_EQ(card.protocols, qvsim::kSmartCardT1);
    EXPECT_EQ(applied_.readerCards.at("Reader B").securityKey, std::nullopt);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    DWORD type = 0;
    ASSERT_EQ(SCardGetDeviceTypeIdW(context, u"NFC Reader", &type), SCARD_S_SUCCESS);
    // The profile's 256 arrives unchanged as the NFC reader type.
    EXPECT_EQ(type, SCARD_READER_TYPE_NFC);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    // Both protocols are offered, so that the T=1 reported back is the card's choice and not the
    // caller's.
    ASSERT_EQ(SCardConnectW(context, u"NFC Reader", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &handle, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    BYTE answer[64];
    // Goes in as the room in the buffer and comes back as the length of the answer, which bounds
    // the comparison below.
    DWORD length = sizeof answer;
    ASSERT_EQ(SCardTransmit(handle, SCARD_PCI_T1, kSelectFidoApplet.data(), static_cast<DWORD>(kSelectFidoApplet.size()),
                            nullptr, answer, &length),
              SCARD_S_SUCCESS);
    // Tap key gives no "versions", so it answers with the default FIDO_2_0 as text, followed by
    // the status bytes 90 00 for success: 8 + 2 = 10 bytes.
    EXPECT_EQ(Bytes(answer, answer + length), (Bytes{'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00}));
    // Handle and context are given back here because TearDown expects no live smart-card objects.
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);

    qvsim::removeSmartCard("NFC Reader");
    // Asked by the key's name without WinSCard: off its reader the key still exists but answers
    // with an error status in place of its version.
    EXPECT_EQ(qvsim::keys::transmitApdu("Tap key", kSelectFidoApplet), (Bytes{0x6F, 0x00}));
}

// Sends one request for each outcome of the profile and gathers results and assertions side by
// side, so that a wrong order shows up in either list.
TEST_F(AppliedSecurityKeys, WebAuthnDialogsPlayTheProfilesOutcomesInOrder)
{
    qvtest::WebAuthnLibrary library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    EXPECT_EQ(library.apiVersion(), 1u);
    // Applying the profile queues the outcomes, and none is used up before the first request.
    EXPECT_EQ(qvsim::pendingWebAuthnOutcomes(), 5u);

    std::vector<HRESULT> results;
    std::vector<bool> withAssertion;
    for (int i = 0; i < 5; ++i) {
        qvtest::AssertionRequest request;
        // The id of Key C's credential, "BAUG" in the profile. The fourth outcome picks that key,
        // which can sign only for a credential it holds.
        request.allowIds = {{4, 5, 6}};
        request.options.dwTimeoutMilliseconds = 1;  // the held dialog's time-out
        // Starts as null in each round, so that a pointer from the round before cannot pass for a
        // new assertion.
        PWEBAUTHN_ASSERTION assertion = nullptr;
        results.push_back(request.send(library, assertion));
        withAssertion.push_back(assertion != nullptr);
        // TearDown counts the live assertions, so the one that is handed out has to be freed.
        if (assertion != nullptr) library.freeAssertion(assertion);
    }
    // The third and fourth results are both S_OK, which is why the list below is needed:
    // "no_assertion" reports success without an assertion, "key" with one. The dialog held open
    // ends by the time-out of 1 ms.
    EXPECT_EQ(results, (std::vector<HRESULT>{static_cast<HRESULT>(0x800704C7), 1223, S_OK, S_OK,
                                             HRESULT_FROM_WIN32(ERROR_TIMEOUT)}));
    EXPECT_EQ(withAssertion, (std::vector<bool>{false, false, false, true, false}));
    // Index 3 is the fourth call, the one whose outcome names the key.
    EXPECT_EQ(qvsim::webAuthnGetAssertionCalls().at(3).assertionKey, "Key C");
}

// A private key's text passes the parser and is tried when the credential is put on the key, so
// this refusal comes from applyProfile. It still names the credential by its path, index 1, since
// the first one has no "private_key" and is accepted.
TEST(ProfileSecurityKeys, ACredentialKeyTheKeyRefusesIsNamed)
{
    qvsim::reset();
    // Parsed outside the check below, so that a refusal by the parser would fail the test and not
    // be taken for the one expected.
    const auto profile = qvlogonui::parseProfile(
        R"({"security_keys": [{"name": "K", "credentials": [{"rp_id": "a"}, {"rp_id": "a", "private_key": "not a key"}]}]})");
    const std::string message = qvtest::raised<ProfileError>([&] { qvlogonui::applyProfile(profile); }).what();
    EXPECT_NE(message.find("\"security_keys[0].credentials[1]\""), std::string::npos) << message;
    // The refusal comes partway through applying, so the machine is cleared for the tests that
    // follow.
    qvsim::reset();
}

}  // namespace
