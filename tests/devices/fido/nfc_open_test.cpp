// Opening a key held to a reader: the protocol it must speak, the wait for a card, and the
// transport's exceptions reaching the caller of connect unchanged through libfido2.
#include <gtest/gtest.h>

#include "devices/fido/nfc_device.h"
#include "devices/fido/nfc_exceptions.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "runtime/system_error.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/devices/fido/nfc_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"

namespace {

using namespace qvtest;
using namespace nc::fido;

// Drives NfcDevice::connect against simulated readers and checks what its caller sees: the
// exception's type, text and code, the number of SCardConnectA attempts, and the handles still
// open. The reader's name serves as the device path, and scardText gives the system's wording for
// the expected messages.
class NfcOpen : public FidoMachineTest {
protected:
    static DeviceInfo reader(const std::string& name) { return {name, 0, 0, "", "", "nfc"}; }
    static std::string scardText(LONG status) { return nc::err::WinScardError(status).toString(); }
};

TEST_F(NfcOpen, AKeyOnAT1CardOpens)
{
    plugReader("NFC Reader", SCARD_READER_TYPE_NFC, keyCard(namedKey("Card key")));
    {
        NfcDevice device(reader("NFC Reader"));
        device.connect();
        EXPECT_TRUE(device.is_fido2());
        EXPECT_EQ(connectedReaders(), std::vector<std::string>{"NFC Reader"});
        EXPECT_EQ(qvsim::smartCardConnections().back().activeProtocol, SCARD_PROTOCOL_T1);
        // One card handle lives as long as the device is connected. The inner block ends the
        // device's life, so the check after it shows that destruction releases everything.
        EXPECT_EQ(qvsim::liveSmartCardObjects().cardHandles, 1u);
    }
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
}

TEST_F(NfcOpen, AT0OnlyCardIsRefusedAtOnce)
{
    qvsim::SmartCard card = keyCard(namedKey("Card key"));
    card.protocols = qvsim::kSmartCardT0;
    plugReader("NFC Reader", SCARD_READER_TYPE_NFC, card);
    NfcDevice device(reader("NFC Reader"));
    expectThrows<custom_ctap::CustomCtap2InvalidDeviceException>(
        [&] { device.connect(); },
        "CustomCtap2InvalidDeviceException: Active protocol T0, just T1 it's supported", 1137);
    // A wrong protocol ends the open at the first attempt; only a failing connection is tried
    // again.
    EXPECT_EQ(connectedReaders().size(), 1u);
}

TEST_F(NfcOpen, NoCardIsWaitedForALittleOverTenSeconds)
{
    plugReader("NFC Reader", SCARD_READER_TYPE_NFC);
    qvsim::setMonotonicClockRate(10);  // the eleven seconds in about one
    NfcDevice device(reader("NFC Reader"));
    // The code is the smart card status itself here, not the 1137 that the transport's own
    // exceptions carry.
    expectThrows<FidoCtap2NotConnectedDeviceException>(
        [&] { device.connect(); },
        "FidoCtap2NotConnectedDeviceException: Failed SCardConnect: " +
            scardText(SCARD_W_REMOVED_CARD),
        SCARD_W_REMOVED_CARD);
    // One attempt a second from second 0 to second 10 makes 11. The clock runs on its own at ten
    // times the speed, so a twelfth may still fit in.
    const std::size_t attempts = connectedReaders().size();
    EXPECT_TRUE(attempts == 11 || attempts == 12) << attempts;

    // The same device connects once a card is there.
    qvsim::insertSmartCard("NFC Reader", keyCard(namedKey("Card key")));
    device.connect();
    EXPECT_TRUE(device.is_fido2());
}

TEST_F(NfcOpen, AStoppedServiceIsRaisedAsSuch)
{
    plugReader("NFC Reader", SCARD_READER_TYPE_NFC, keyCard(namedKey("Card key")));
    qvsim::setMonotonicClockRate(10);  // the eleven seconds in about one
    // 100 failures outlast the eleven or twelve attempts of the wait, so no retry gets through.
    qvsim::injectFailure("SCardConnectA", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE), 100);
    NfcDevice device(reader("NFC Reader"));
    expectThrows<FidoCtap2NoServiceException>(
        [&] { device.connect(); },
        "FidoCtap2NoServiceException: Failed SCardConnect: " + scardText(SCARD_E_NO_SERVICE),
        SCARD_E_NO_SERVICE);
}

TEST_F(NfcOpen, AContextThatCannotBeMadeIsAFailureOfTheTransport)
{
    qvsim::injectFailure("SCardEstablishContext", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    NfcDevice device(reader("NFC Reader"));
    // The same status from SCardConnect becomes FidoCtap2NoServiceException with the status as its
    // code; from SCardEstablishContext it becomes the general exception with 1137.
    expectThrows<custom_ctap::CustomCtap2Exception>(
        [&] { device.connect(); },
        "CustomCtap2Exception: Failed SCardEstablishContext: " + scardText(SCARD_E_NO_SERVICE),
        1137);
}

TEST_F(NfcOpen, AnEmptyPathIsRefused)
{
    NfcDevice device(reader(""));
    // The path is checked before a reader is tried, and the argument error keeps its own type and
    // code 1046 on its way through libfido2.
    expectThrows<nc::InvalidArgument>(
        [&] { device.connect(); },
        "nc::fido::custom_ctap::libfido2_functions::fido_nfc_open: Invalid or incorrect argument "
        "\"path\" used",
        1046);
    EXPECT_TRUE(connectedReaders().empty());
}

}  // namespace
