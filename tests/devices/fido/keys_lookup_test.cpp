// Discovery: the USB keys libfido2's manifest lists (opened and filtered when asked) and the
// FIDO-capable readers, and what becomes of a lookup when a part of it fails.
#include <gtest/gtest.h>

#include <fido.h>

#include <functional>

#include "devices/fido/fido_exception.h"
#include "devices/fido/keys_lookup.h"
#include "platform/sim/machine.h"
#include "platform/winscard.h"
#include "runtime/system_error.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::fido;
using qvtest::FidoMachineTest;

// Plugs simulated USB keys and smart-card readers into the machine, runs the lookup and compares
// the devices it returns, their order and its two counters. The helpers build the devices and
// flatten a result into short strings that a table row can state. Later tests make one platform
// call fail through injectFailure: a failure while listing readers costs just the readers and a
// warning, whereas one in the manifest or in opening a USB key leaves the lookup as an exception.
// The base fixture checks after each test that no handle stayed open.
class KeysLookup : public FidoMachineTest {
protected:
    // Joins path and transport, as in "qvsim-hid:Key A/usb", and keeps the order of the result, so
    // comparing the lists checks the order too.
    static std::vector<std::string> paths(const helper::KeysLookupResult& result)
    {
        std::vector<std::string> found;
        for (const DeviceInfo& info : result.devices) found.push_back(info.path + "/" + info.transport);
        return found;
    }

    // Plugs in an NFC reader, empty when key is nullopt. Otherwise the key is registered under
    // that name first, and the card placed in the reader refers to it by the same name.
    static void addNfcReader(const std::string& reader, std::optional<std::string> key)
    {
        qvsim::SmartCardReader nfc{reader, SCARD_READER_TYPE_NFC, std::nullopt};
        if (key) {
            qvsim::SecurityKey card = usbKey(*key);
            // With the card transport the key is reached through its reader and is not listed a
            // second time as a USB key; the table below expects "NFC Reader/nfc" alone for it.
            card.transport = qvsim::SecurityKeyTransport::Card;
            qvsim::addSecurityKey(card);
            qvsim::SmartCard keyCard;
            keyCard.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
            keyCard.securityKey = *key;
            nfc.card = keyCard;
        }
        qvsim::plugInSmartCardReader(nfc);
    }
};

// One machine and filter with the expected result. In each row unopened and openedUsb add up to
// the number of devices: both count what was kept, so a key dropped by a filter appears in
// neither.
struct LookupRow {
    const char* name;
    std::function<void()> setUp;
    bool fido2Only;
    bool hmacSecretOnly;
    std::int32_t unopened;
    std::int32_t openedUsb;
    std::vector<std::string> devices;
};

TEST_F(KeysLookup, WhatIsKeptAndCounted)
{
    auto u2fOnly = [](const std::string& name) {
        qvsim::SecurityKey key = usbKey(name);
        key.fido2 = false;
        key.versions = {"U2F_V2"};
        return key;
    };
    // The default key passes the hmac-secret filter, so emptying its extensions is enough to have
    // it dropped.
    auto withoutExtensions = [](const std::string& name) {
        qvsim::SecurityKey key = usbKey(name);
        key.extensions = {};
        return key;
    };
    // The plugging order is chosen to matter: the key without hmac-secret comes before the one
    // that is kept, and the last row plugs the reader in first yet expects it after the USB key.
    // Readers are listed unopened even under the FIDO2 filter, so an empty one is kept as well.
    const LookupRow rows[] = {
        {"nothing", [] {}, true, false, 0, 0, {}},
        {"FIDO2 only drops a U2F key",
         [&] {
             qvsim::addSecurityKey(usbKey("Key A"));
             qvsim::addSecurityKey(u2fOnly("Key B"));
         },
         true, false, 0, 1, {"qvsim-hid:Key A/usb"}},
        {"hmac-secret only drops a key without it",
         [&] {
             qvsim::addSecurityKey(withoutExtensions("Key C"));
             qvsim::addSecurityKey(usbKey("Key A"));
         },
         false, true, 0, 1, {"qvsim-hid:Key A/usb"}},
        {"no filter opens nothing",
         [&] {
             qvsim::addSecurityKey(usbKey("Key A"));
             qvsim::addSecurityKey(u2fOnly("Key B"));
         },
         false, false, 2, 0, {"qvsim-hid:Key A/usb", "qvsim-hid:Key B/usb"}},
        {"NFC readers, with a key and empty",
         [] {
             addNfcReader("NFC Reader", "Card key");
             addNfcReader("Empty Reader", std::nullopt);
         },
         true, false, 2, 0, {"NFC Reader/nfc", "Empty Reader/nfc"}},
        {"USB keys first, then readers",
         [] {
             addNfcReader("NFC Reader", "Card key");
             qvsim::addSecurityKey(usbKey("Key A"));
         },
         true, false, 1, 1, {"qvsim-hid:Key A/usb", "NFC Reader/nfc"}},
    };
    for (const LookupRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one test, so without the reset Key A of an earlier row would still be
        // plugged in for the next.
        qvsim::reset();
        row.setUp();
        const helper::KeysLookupResult result = helper::keys_lookup(row.fido2Only, row.hmacSecretOnly);
        EXPECT_EQ(result.unopened, row.unopened);
        EXPECT_EQ(result.openedUsb, row.openedUsb);
        EXPECT_EQ(paths(result), row.devices);
        // Checked per row so that a handle left open is reported under the row that caused it; the
        // fixture's own check runs once, after the last row.
        EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u);
    }
}

TEST_F(KeysLookup, DescribesUsbKeysAsTheManifestDoesAndReadersWithoutIds)
{
    qvsim::SecurityKey key = usbKey("Key A");
    key.manufacturer = "Maker";
    key.product = "Model";
    qvsim::addSecurityKey(key);
    addNfcReader("NFC Reader", std::nullopt);

    const std::vector<DeviceInfo> devices = helper::getAllDeviceInfo(64);
    // Ends the test before the indexing below if a device is missing. The reader counts although
    // it holds no card.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].path, "qvsim-hid:Key A");
    EXPECT_EQ(devices[0].manufacturer, "Maker");
    EXPECT_EQ(devices[0].product, "Model");
    EXPECT_EQ(devices[0].transport, "usb");
    EXPECT_EQ(devices[1].path, "NFC Reader");
    EXPECT_EQ(devices[1].vendorId, 0);
    EXPECT_EQ(devices[1].productId, 0);
    EXPECT_EQ(devices[1].manufacturer, "");
    EXPECT_EQ(devices[1].product, "");
    EXPECT_EQ(devices[1].transport, "nfc");
}

TEST_F(KeysLookup, UnopenedKeysReceiveNoRequest)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    // Without a filter the key is listed from the manifest alone. This lookup has to come first,
    // since the filtered one below leaves requests on record for the same key.
    helper::keys_lookup(false, false);
    EXPECT_TRUE(qvsim::securityKeyRequests("Key A").empty());

    helper::keys_lookup(true, false);  // opened: libfido2 asks for the key's information
    EXPECT_FALSE(qvsim::securityKeyRequests("Key A").empty());
}

TEST_F(KeysLookup, AFailingReaderListingKeepsTheUsbKeys)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    addNfcReader("NFC Reader", std::nullopt);
    // The failure hits the smart-card side alone, so the USB part of the same lookup still
    // completes. SCARD_E_NO_MEMORY is a signed value in winscard.h, hence the cast.
    qvsim::injectFailure("SCardEstablishContext", static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));

    helper::KeysLookupResult result;
    const auto lines =
        qvtest::unindented(qvtest::logged([&] { result = helper::keys_lookup(true, false); }));
    EXPECT_EQ(paths(result), std::vector<std::string>{"qvsim-hid:Key A/usb"});
    // Searched for anywhere in the output, so other log lines around the warning do not matter.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        qvtest::LogLine{"WARN",
                                        "Unable to list nfc readers. Error: CustomCtap2Exception: "
                                        "Failed SCardEstablishContext: " +
                                            nc::err::WinScardError(SCARD_E_NO_MEMORY).toString()}),
              lines.end());
}

// The FIDO2 filter is needed here: without a filter the key would not be opened and the injected
// failure never met. The exception discards the whole lookup, including any key already found.
TEST_F(KeysLookup, AUsbKeyThatCannotBeOpenedEndsTheLookup)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    // FIDO_ERR_RX is -2 and travels through the unsigned parameter as 4294967294; the message
    // below shows it as -2 again.
    qvsim::injectFailure("fido_dev_open", static_cast<std::uint32_t>(FIDO_ERR_RX));
    qvtest::expectThrows<FidoException>(
        [] { helper::keys_lookup(true, false); },
        "fido_dev_open: Unable to access device at qvsim-hid:Key A, fido error: (-2) " +
            std::string(fido_strerr(FIDO_ERR_RX)),
        1024);
}

// A manifest that cannot be read is raised as an error, so callers can tell it from a machine with
// no keys, which gives an empty result in the table above.
TEST_F(KeysLookup, AFailingManifestEndsTheLookup)
{
    qvsim::addSecurityKey(usbKey("Key A"));
    qvsim::injectFailure("fido_dev_info_manifest", static_cast<std::uint32_t>(FIDO_ERR_INTERNAL));
    qvtest::expectThrows<FidoException>(
        [] { helper::keys_lookup(true, false); },
        "fido_dev_info_manifest: Unable to get devices manifest, fido error: (-9) " +
            std::string(fido_strerr(FIDO_ERR_INTERNAL)),
        1024);
}

}  // namespace
