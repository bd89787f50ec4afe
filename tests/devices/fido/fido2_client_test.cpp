// Clients made from discovered keys: the transport each description gives, and what a client
// that was never opened does when it goes.
#include <gtest/gtest.h>

#include "devices/fido/fido2_client.h"
#include "devices/fido/nfc_device.h"
#include "devices/fido/usb_device.h"
#include "runtime/exceptions.h"
#include "tests/support/expect_throws.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::fido;

// No key is added to the simulated machine, because these tests make clients without ever opening
// their devices.
class Fido2ClientFactoryTest : public qvtest::SimulatedMachineTest {};

TEST_F(Fido2ClientFactoryTest, TheTransportTextChoosesTheDevice)
{
    // Both clients live inside the captured call, so anything their destructors log is among the
    // lines checked afterwards.
    const auto lines = qvtest::logged([] {
        const Fido2DeviceClient usb =
            Fido2ClientFactory::create({"qvsim-hid:Key A", 0, 0, "", "", "usb"});
        EXPECT_EQ(usb.transport, Fido2DeviceClient::USB);
        // The transport member alone would not show which class was made, so the device's dynamic
        // type is checked too.
        EXPECT_NE(dynamic_cast<Device*>(usb.device.get()), nullptr);
        EXPECT_EQ(usb.device->path(), "qvsim-hid:Key A");

        const Fido2DeviceClient nfc = Fido2ClientFactory::create({"Reader 0", 0, 0, "", "", "nfc"});
        EXPECT_EQ(nfc.transport, Fido2DeviceClient::NFC);
        EXPECT_NE(dynamic_cast<NfcDevice*>(nfc.device.get()), nullptr);
        EXPECT_EQ(nfc.device->path(), "Reader 0");
    });
    // Made and destroyed without being opened: no close warning.
    for (const qvtest::LogLine& line : lines) EXPECT_NE(line.level, "WARN") << line;
}

TEST_F(Fido2ClientFactoryTest, AnyOtherTransportIsRefusedExactly)
{
    // The match is exact and case-sensitive: "USB" and "Nfc" are refused although "usb" and "nfc"
    // are known.
    for (const char* transport : {"USB", "Nfc", "", "hid"}) {
        SCOPED_TRACE(transport);
        // The transport is quoted as given, even when empty; that message reads "Invalid device
        // info transport type: : Item not found".
        qvtest::expectThrows<nc::NotFound>(
            [&] { Fido2ClientFactory::create({"path", 0, 0, "", "", transport}); },
            std::string("Invalid device info transport type: ") + transport + ": Item not found",
            1024);
    }
}

TEST_F(Fido2ClientFactoryTest, CopiesShareTheDevice)
{
    // Watches the device without keeping it alive. It expires only if the two clients were the
    // last owners, so a reference kept elsewhere would show here.
    std::weak_ptr<Fido2Device> device;
    {
        const Fido2DeviceClient first = Fido2ClientFactory::create({"p", 0, 0, "", "", "usb"});
        device = first.device;
        Fido2DeviceClient copy = first;
        EXPECT_EQ(copy.device.get(), first.device.get());
    }
    EXPECT_TRUE(device.expired());
}

}  // namespace
