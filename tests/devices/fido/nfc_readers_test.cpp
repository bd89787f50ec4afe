// Discovery of FIDO-capable readers: the reader types that are probed, the applet answers that
// are accepted, the probe itself, and what a failure on one reader costs.
#include <gtest/gtest.h>

#include <functional>

#include "devices/fido/nfc_exceptions.h"
#include "devices/fido/nfc_readers.h"
#include "platform/sim/machine.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/devices/fido/nfc_machine.h"
#include "runtime/system_error.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace qvtest;
using nc::fido::custom_ctap::listNfcReaders;

// Runs listNfcReaders on simulated machines and compares what it returns with the readers it
// connected to and the lines it logged. The lists can differ: a reader may be probed and then
// rejected. Trouble with a single reader drops that reader, while a failing enumeration is raised
// to the caller.
class NfcReaders : public FidoMachineTest {
protected:
    static bool hasLine(const std::vector<LogLine>& lines, const LogLine& wanted)
    {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    }
};

// One machine and its outcome: setUp plugs in the readers, listed is the expected result, and
// probed names the readers that SCardConnectA reached, in order.
struct ReadersRow {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> listed;
    std::vector<std::string> probed;
    // Lines that must be among those written. Others may occur, so an empty list checks nothing
    // about the log.
    std::vector<LogLine> logged;
};

TEST_F(NfcReaders, WhichReadersAreListed)
{
    // Several rows expect XTRCE lines, which would not be written at a higher level.
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    const ReadersRow rows[] = {
        {"no reader", [] {}, {}, {}, {{"DEBUG", "Cannot find a NFC reader."}}},
        {"USB and NFC readers with FIDO cards",
         [] {
             plugReader("USB Reader", SCARD_READER_TYPE_USB, cardAnswering("FIDO_2_0"));
             plugReader("NFC Reader", SCARD_READER_TYPE_NFC, cardAnswering("FIDO_2_1"));
         },
         {"USB Reader", "NFC Reader"},
         {"USB Reader", "NFC Reader"},
         {{"XTRCE", "fido2 type: FIDO_2_1"}}},
        {"an empty NFC reader, where a key can be tapped later",
         [] { plugReader("NFC Reader", SCARD_READER_TYPE_NFC); },
         {"NFC Reader"},
         {"NFC Reader"},
         {}},
        {"a U2F applet",
         [] { plugReader("NFC Reader", SCARD_READER_TYPE_NFC, cardAnswering("U2F_V2")); },
         {"NFC Reader"},
         {"NFC Reader"},
         {}},
        {"serial and TPM readers are not probed",
         [] {
             // Both cards would answer with an accepted applet, so only the reader's type can keep
             // them out; the empty probed list shows that they weren't even connected to.
             plugReader("Serial Reader", SCARD_READER_TYPE_SERIAL, cardAnswering("FIDO_2_0"));
             plugReader("TPM Reader", SCARD_READER_TYPE_TPM, cardAnswering("FIDO_2_0"));
         },
         {},
         {},
         {}},
        {"cards without an accepted applet",
         [] {
             // Three cards that are reached and then rejected: one refuses the SELECT, one names a
             // version that is not accepted, one sends 90 00 without data. The refusal 6A 82 is
             // logged in decimal, as 106 and 130.
             plugReader("No applet", SCARD_READER_TYPE_NFC, plainCard());
             plugReader("Other data", SCARD_READER_TYPE_NFC, cardAnswering("FIDO_3_0"));
             plugReader("No data", SCARD_READER_TYPE_NFC, cardAnswering(""));
         },
         {},
         {"No applet", "Other data", "No data"},
         {{"XTRCE", "FIDO applet selection failure. sw1=106 sw2=130"},
          {"XTRCE", "fido2 type: FIDO_3_0"},
          {"XTRCE", "FIDO invalid device."}}},
    };
    for (const ReadersRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Readers and recorded connections of the previous row must go, because the connections
        // are compared as a complete list.
        qvsim::reset();
        row.setUp();
        std::vector<std::string> listed;
        const auto lines = unindented(logged([&] { listed = listNfcReaders(); }));
        EXPECT_EQ(listed, row.listed);
        EXPECT_EQ(connectedReaders(), row.probed);
        for (const LogLine& line : row.logged) EXPECT_TRUE(hasLine(lines, line)) << line;
        // The probe has to release its contexts and card handles for rejected and empty readers
        // too.
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
    }
}

TEST_F(NfcReaders, TheProbeIsTheAppletSelectOnAUserContext)
{
    plugReader("NFC Reader", SCARD_READER_TYPE_NFC, cardAnswering("FIDO_2_0"));
    listNfcReaders();

    const auto transmissions = qvsim::smartCardTransmissions();
    // The SELECT is the only command sent; a listing does nothing else with the card.
    ASSERT_EQ(transmissions.size(), 1u);
    // Written out instead of using SELECT_APPLET, so that a changed constant is noticed: the
    // header 00 A4 04 00, the length 08, then the eight bytes of the applet's id.
    EXPECT_EQ(transmissions[0].command,
              (std::vector<std::uint8_t>{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47,
                                         0x2F, 0x00, 0x01}));
    const auto connections = qvsim::smartCardConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].shareMode, SCARD_SHARE_SHARED);
    // The probe accepts either protocol, although opening the key later requires T=1. A T=0 card
    // can thus be listed and still be refused by the open.
    EXPECT_EQ(connections[0].preferredProtocols, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    for (std::uint32_t scope : qvsim::establishedSmartCardContextScopes())
        EXPECT_EQ(scope, SCARD_SCOPE_USER);
}

TEST_F(NfcReaders, AReaderThatCannotBeTypedIsLeftOut)
{
    plugReader("Reader 1", SCARD_READER_TYPE_NFC, cardAnswering("FIDO_2_0"));
    plugReader("Reader 2", SCARD_READER_TYPE_NFC, cardAnswering("FIDO_2_0"));
    // The failure applies to one call, the type query for Reader 1. The query for Reader 2 then
    // succeeds, which shows that the loop goes on.
    qvsim::injectFailure("SCardGetDeviceTypeIdA", static_cast<std::uint32_t>(SCARD_E_UNKNOWN_READER));

    std::vector<std::string> listed;
    const auto lines = unindented(logged([&] { listed = listNfcReaders(); }));
    EXPECT_EQ(listed, std::vector<std::string>{"Reader 2"});
    EXPECT_TRUE(hasLine(lines, {"INFO", "Unable to know if reader 'Reader 1' it's allowed. Not used"}));
}

TEST_F(NfcReaders, AReaderWhoseCardCannotBeReachedIsUnsupported)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    qvsim::SmartCard mute = cardAnswering("FIDO_2_0");
    // The applet's answer would be accepted, but the card can't be connected to. This differs from
    // an empty reader, which stays listed because a key may be tapped later.
    mute.unresponsive = true;
    plugReader("Mute Reader", SCARD_READER_TYPE_NFC, mute);

    std::vector<std::string> listed;
    const auto lines = unindented(logged([&] { listed = listNfcReaders(); }));
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(hasLine(lines, {"XTRCE", "Unsupported reader: 'Mute Reader'"}));
}

TEST_F(NfcReaders, AFailingListingIsRaisedButNoReadersIsNot)
{
    plugReader("NFC Reader", SCARD_READER_TYPE_NFC);
    // This status counts as having no readers, so the result is empty even though one is plugged
    // in.
    qvsim::injectFailure("SCardListReadersA", static_cast<std::uint32_t>(SCARD_E_READER_UNAVAILABLE));
    EXPECT_TRUE(listNfcReaders().empty());

    // The first injected failure was used up by the call above. Any status that doesn't mean "no
    // readers", such as this one, has to reach the caller.
    qvsim::injectFailure("SCardListReadersA", static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
    const qvtest::Caught failed =
        qvtest::caught<nc::Exception>([] { listNfcReaders(); });
    // Caught through the base class, so the exact type is compared separately.
    EXPECT_EQ(failed.type, typeid(nc::fido::custom_ctap::CustomCtap2Exception));
    EXPECT_EQ(failed.message, "CustomCtap2Exception: Failed SCardListReadersA: " +
                                  nc::err::WinScardError(SCARD_E_NO_MEMORY).toString());
    EXPECT_EQ(failed.code, 1137);
}

}  // namespace
