// One key through the device classes and real libfido2: touch detection, assertions with and
// without PIN, credentials, and the key's failures raised as the exception family.
#include <gtest/gtest.h>

#include <fido.h>

#include "devices/fido/fido_exception.h"
#include "devices/fido/nfc_device.h"
#include "devices/fido/usb_device.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::fido;
using qvtest::FidoMachineTest;

// Credentials and requests in this file share this id, without which the key would find no
// credential to answer with.
constexpr const char* RP_ID = "idp.example";

// libfido2 objects for a request, freed by the test.
struct Request {
    // Gives the assertion the relying party and the client data hash. No credential is allowed by
    // id, so only a resident credential can answer. The member initializer has created the
    // assertion by the time this body runs, although it is declared further down.
    Request()
    {
        static const unsigned char hash[32] = {1};
        fido_assert_set_rp(assertion, RP_ID);
        fido_assert_set_clientdata_hash(assertion, hash, sizeof hash);
    }
    // Takes the address because libfido2 also sets the pointer to null after freeing.
    ~Request() { fido_assert_free(&assertion); }
    fido_assert_t* assertion = fido_assert_new();
};

class Fido2DeviceTest : public FidoMachineTest {
protected:
    // Adds the key first, as the credential is stored on it by name. The credential is resident
    // because Request names no ids; its own id is left unset here.
    void addKeyWithCredential(qvsim::SecurityKey key)
    {
        qvsim::addSecurityKey(key);
        qvsim::SecurityKeyCredential credential;
        credential.rpId = RP_ID;
        credential.resident = true;
        credential.userId = {1, 2, 3};
        qvsim::addSecurityKeyCredential(key.name, credential);
    }

    DeviceInfo usbInfo(const std::string& name) { return {hidPath(name), 0, 0, "", "", "usb"}; }

    // A key whose PIN is "1234", its device opened.
    std::unique_ptr<Device> openPinKeyWithCredential(const std::string& name)
    {
        addKeyWithCredential(pinKey(name));
        auto device = std::make_unique<Device>(usbInfo(name));
        device->connect();
        return device;
    }

    // Builds on the plain USB key and changes only the PIN, so a difference in behaviour between
    // the two comes from the PIN alone.
    static qvsim::SecurityKey pinKey(const std::string& name)
    {
        qvsim::SecurityKey key = usbKey(name);
        key.pinState = qvsim::SecurityKeyPin::Set;
        key.pin = "1234";
        return key;
    }
};

TEST_F(Fido2DeviceTest, OpensAndReadsWhatTheKeyIs)
{
    qvsim::addSecurityKey(pinKey("PIN key"));
    qvsim::SecurityKey u2f = usbKey("U2F key");
    // Both settings together make a key that speaks only U2F. Such a key has no CTAP2 information
    // to read, which is why even "hmac-secret" is reported as missing below.
    u2f.fido2 = false;
    u2f.versions = {"U2F_V2"};
    qvsim::addSecurityKey(u2f);

    Device withPin(usbInfo("PIN key"));
    withPin.connect();
    EXPECT_TRUE(withPin.is_fido2());
    EXPECT_TRUE(withPin.has_pin());
    EXPECT_TRUE(withPin.has_extension("hmac-secret"));
    // "hmac" is the beginning of a name the key does have, so this fails if names are matched by
    // prefix rather than whole.
    EXPECT_FALSE(withPin.has_extension("hmac"));

    Device u2fOnly(usbInfo("U2F key"));
    u2fOnly.connect();
    EXPECT_FALSE(u2fOnly.is_fido2());
    EXPECT_FALSE(u2fOnly.has_extension("hmac-secret"));
}

TEST_F(Fido2DeviceTest, AFailedConnectLeavesTheDeviceClosedAndConnectableAgain)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    Device device(usbInfo("Key A"));
    // Spoils one open only: the second connect() below succeeds without the failure being taken
    // back.
    qvsim::injectFailure("fido_dev_open", static_cast<std::uint32_t>(FIDO_ERR_RX));
    const qvtest::Caught failed = qvtest::caught<FidoException>([&] { device.connect(); });
    // The message is built from the step, the path and libfido2's code with its text; FIDO_ERR_RX
    // is the -2 in brackets.
    EXPECT_EQ(failed.message, "fido_dev_open: Unable to access device at qvsim-hid:Key A, fido "
                              "error: (-2) " +
                                  std::string(fido_strerr(FIDO_ERR_RX)));
    // A failed connect must leave no handle behind. The count then goes to exactly 1 after the
    // retry, so nothing from the first attempt lingers.
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u);

    device.connect();
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 1u);
    EXPECT_TRUE(device.is_fido2());
}

TEST_F(Fido2DeviceTest, TouchStatusByStep)
{
    qvsim::SecurityKey key = usbKey("Key A");
    // The key does not answer the probe until it is touched, which gives step 0 something to
    // report as not touched.
    key.presence = qvsim::SecurityKeyPresence::Wait;
    qvsim::addSecurityKey(key);
    qvsim::setMonotonicClockRate(1000);  // the 1-second polls take no real time to speak of
    // Set before the capture begins, since the test counts the "touched:" lines in the log.
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    Device device(usbInfo("Key A"));
    device.connect();

    std::vector<qvtest::LogLine> lines = qvtest::unindented(qvtest::logged([&] {
        // The three steps are one sequence on the same device. Step 0 starts the probe and sees no
        // touch, step 1 asks again and finds the touch made in between, and step 2 ends the
        // sequence and answers false although the key was touched.
        EXPECT_FALSE(device.get_touch_status(0, 1000));
        qvsim::touchSecurityKey("Key A");
        EXPECT_TRUE(device.get_touch_status(1, 1000));
        EXPECT_FALSE(device.get_touch_status(2, 1000));
    }));
    std::vector<std::string> touched;
    for (const qvtest::LogLine& line : lines)
        if (line.text.starts_with("touched: ")) touched.push_back(line.text);
    // Two lines for three calls: step 2 does not report a poll.
    EXPECT_EQ(touched, (std::vector<std::string>{"touched: 0", "touched: 1"}));
    const auto requests = qvsim::securityKeyRequests("Key A");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().command, 0x01);  // the touch probe is a makeCredential
    // The probe ended through the touch, so step 2 did not turn it into a cancelled one.
    EXPECT_EQ(requests.back().presence, qvsim::SecurityKeyPresenceEnd::Touched);
}

TEST_F(Fido2DeviceTest, TouchStatusStepsOutsideTheThreeAreRefused)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    Device usb(usbInfo("Key A"));
    NfcDevice nfc({"Reader", 0, 0, "", "", "nfc"});
    // Neither device is connected, so the step has to be refused before anything needs an open
    // key. 3 and -1 lie directly outside the valid range of 0 to 2.
    for (Fido2Device* device : {static_cast<Fido2Device*>(&usb), static_cast<Fido2Device*>(&nfc)})
        for (int step : {3, -1})
            qvtest::expectThrows<nc::InvalidArgument>(
                [&] { device->get_touch_status(step, 1000); },
                "get_touch_status: Invalid or incorrect argument \"step\" used", 1046);
}

TEST_F(Fido2DeviceTest, AnNfcKeyStopsItsTouchPollWithoutLibfido2)
{
    // Never opened: a cancel through libfido2 would fail.
    NfcDevice nfc({"Reader", 0, 0, "", "", "nfc"});
    EXPECT_FALSE(nfc.get_touch_status(2, 1000));
}

TEST_F(Fido2DeviceTest, AnEmptyPinBufferSendsNoPin)
{
    const auto device = openPinKeyWithCredential("Key A");
    // A second request object is used for the PIN, so the flags of one answer cannot be mistaken
    // for those of the other.
    Request withoutPin;
    device->get_assert(withoutPin.assertion, nc::SecureBuffer());
    // 0x04 is the user-verified bit of the authenticator data flags. The key has a PIN, but
    // without one being sent it only confirms presence.
    EXPECT_EQ(fido_assert_flags(withoutPin.assertion, 0) & 0x04, 0);  // no user verification
    Request withPin;
    device->get_assert(withPin.assertion, qvtest::secure("1234"));
    EXPECT_EQ(fido_assert_flags(withPin.assertion, 0) & 0x04, 0x04);

    // One entry for each assertion, in the order the key received them: first without a PIN token,
    // then with one.
    std::vector<bool> pinTokenUsed;
    bool askedForPinToken = false;
    for (const qvsim::SecurityKeyRequest& request : qvsim::securityKeyRequests("Key A")) {
        if (request.command == 0x02) pinTokenUsed.push_back(request.pinTokenUsed);
        // 0x06 is CTAP2's clientPIN command and 0x05 its getPinToken, the step that exchanges the
        // PIN for a token.
        if (request.command == 0x06 && request.subCommand == 0x05) askedForPinToken = true;
    }
    EXPECT_EQ(pinTokenUsed, (std::vector<bool>{false, true}));
    EXPECT_TRUE(askedForPinToken);
}

TEST_F(Fido2DeviceTest, AWrongPinIsRaisedAsSuch)
{
    const auto device = openPinKeyWithCredential("Key A");
    Request request;
    const qvtest::Caught wrong = qvtest::caught<FidoException>(
        [&] { device->get_assert(request.assertion, qvtest::secure("9999")); });
    EXPECT_EQ(wrong.type, typeid(FidoPinInvalidEx));
    EXPECT_EQ(wrong.code, 1439);
    // One try is gone from the usual 8. A silent second attempt with the same PIN would leave 6
    // and bring the user closer to a blocked key.
    EXPECT_EQ(qvsim::securityKeyPinTries("Key A"), 7u);
}

TEST_F(Fido2DeviceTest, MakeCredentialAnswersTheNewIdInBase64)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    Device device(usbInfo("Key A"));
    device.connect();

    fido_cred_t* credential = fido_cred_new();
    static const unsigned char hash[32] = {2};
    static const unsigned char user[] = {7, 7};
    // Type, relying party, user and client data hash must all be set before the credential can be
    // made. ASSERT stops at the first one refused, so a later failure is not blamed on make_cred.
    ASSERT_EQ(fido_cred_set_type(credential, COSE_ES256), FIDO_OK);
    ASSERT_EQ(fido_cred_set_rp(credential, RP_ID, nullptr), FIDO_OK);
    ASSERT_EQ(fido_cred_set_user(credential, user, sizeof user, "alice", nullptr, nullptr), FIDO_OK);
    ASSERT_EQ(fido_cred_set_clientdata_hash(credential, hash, sizeof hash), FIDO_OK);
    const nc::SecureBuffer id = device.make_cred(credential, nc::SecureBuffer());
    // The id is read after the credential is freed, so make_cred has to return bytes of its own
    // and not a view into the libfido2 object.
    fido_cred_free(&credential);

    const auto stored = qvsim::securityKeyCredentials("Key A");
    ASSERT_EQ(stored.size(), 1u);
    // Compared with what the key stored, so the text must be the standard base64 of that very id.
    EXPECT_EQ(std::string(id.view()), qvtest::base64Text(stored[0].id));
}

// One status of the key with the class and code it must become. std::type_index is used because
// std::type_info cannot be copied into a member.
struct StatusRow {
    std::uint8_t status;
    std::type_index type;
    std::int32_t code;
};

// The key's own statuses come back through libfido2 as the class of their code.
TEST_F(Fido2DeviceTest, TheKeysStatusesBecomeTheirClasses)
{
    addKeyWithCredential(usbKey("Key A"));
    Device device(usbInfo("Key A"));
    device.connect();
    // 0x32 has no class of its own and falls back to FidoException with 1024. 0x2E has a class but
    // the same 1024, so the code alone does not tell the two apart and the type is compared as
    // well.
    const StatusRow rows[] = {
        {0x2E, typeid(FidoUNoCredentialsgEx), 1024},
        {0x22, typeid(FidoInvalidCredentialEx), 1434},
        {0x3A, typeid(FidoActTimeoutEx), 1426},
        {0x2D, typeid(FidoKeepaliveCancelEx), 1436},
        {0x32, typeid(FidoException), 1024},
        {0x34, typeid(FidoPinInvalidEx), 1439},
    };
    for (const StatusRow& row : rows) {
        // A std::uint8_t would be printed as a character, so it is widened to show as a number.
        SCOPED_TRACE(int(row.status));
        // Injected for each row, for the assertion command only; the connection opened above
        // serves all the rows, so a failure must leave the device usable.
        qvsim::injectSecurityKeyStatus("Key A", 0x02, row.status);
        Request request;
        qvtest::Caught caught;
        const auto lines = qvtest::unindented(qvtest::logged([&] {
            caught = qvtest::caught<FidoException>(
                [&] { device.get_assert(request.assertion, nc::SecureBuffer()); });
        }));
        EXPECT_EQ(caught.type, row.type);
        EXPECT_EQ(caught.code, row.code);
        // The status appears in decimal: 0x2E gives "fido error: (46) " and then libfido2's text
        // for it.
        EXPECT_EQ(caught.message, "fido_dev_get_assert: Assertion error, fido error: (" +
                                      std::to_string(row.status) + ") " + fido_strerr(row.status));
        // Two lines for one failure: the first has the numeric status and the call, the second the
        // step and message of the exception.
        const qvtest::LogLine expected[] = {
            {"ERROR", "fido error: " + std::to_string(row.status) + " at: fido_dev_get_assert"},
            {"ERROR", "FidoException: fido_dev_get_assert  Assertion error"}};
        for (const qvtest::LogLine& line : expected)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST_F(Fido2DeviceTest, AnOpenedDeviceClosesQuietlyWhenItGoes)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    const auto lines = qvtest::logged([&] {
        // Both devices are destroyed at the end of the captured call, in reverse order, so
        // whatever their destructors log is captured too.
        Device opened(usbInfo("Key A"));
        opened.connect();
        Device neverOpened(usbInfo("Key A"));
    });
    for (const qvtest::LogLine& line : lines) EXPECT_NE(line.level, "WARN") << line;
    // Nothing closed the opened device explicitly, so its destructor must have released the
    // handle.
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u);
}

}  // namespace
