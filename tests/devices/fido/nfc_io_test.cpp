// The I/O functions libfido2 is given for an NFC key, called as libfido2 calls them: one command
// APDU written, its answer read; failures written as ERROR and answered with -1; the APDU traces.
#include <gtest/gtest.h>

#include <array>

#include "devices/fido/apdu.h"
#include "devices/fido/nfc_exceptions.h"
#include "devices/fido/nfc_io.h"
#include "platform/sim/machine.h"
#include "runtime/system_error.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/devices/fido/nfc_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace qvtest;
using namespace nc::fido::custom_ctap;
using namespace nc::fido::custom_ctap::libfido2_functions;

// The tested functions' qualified names, as their ERROR lines spell them. A line reads "Error on "
// plus the name, and for a null handle the exception's own text starts with the same name again,
// so it appears twice.
const std::string READ = "nc::fido::custom_ctap::libfido2_functions::fido_nfc_read";
const std::string WRITE = "nc::fido::custom_ctap::libfido2_functions::fido_nfc_write";
const std::string CLOSE = "nc::fido::custom_ctap::libfido2_functions::fido_nfc_close";

// Each test starts with one NFC reader whose card answers the applet SELECT with "FIDO_2_0" 90 00.
// The opaque handle is cast to NfcIoHandle where a test looks at the stored command or the card
// connection.
class NfcIo : public FidoMachineTest {
protected:
    void SetUp() override
    {
        FidoMachineTest::SetUp();
        plugReader("NFC Reader", SCARD_READER_TYPE_NFC, cardAnswering("FIDO_2_0"));
    }

    // The checks are EXPECT_ because gtest's ASSERT_ forms need a function returning void; a null
    // handle is therefore reported and still returned. A successful open must also leave no kept
    // exception behind.
    static void* open()
    {
        void* handle = fido_nfc_open("NFC Reader");
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(detail::takeOpenFailure(), nullptr);
        return handle;
    }

    // Writing only stores the command; the card is reached in the read, which is why transmission
    // errors are logged under READ. The result is the read's: the answer's length including the
    // status word, or -1.
    static int exchange(void* handle, const std::vector<std::uint8_t>& command,
                        std::array<unsigned char, 512>& answer)
    {
        EXPECT_EQ(fido_nfc_write(handle, command.data(), command.size()), 0);
        return fido_nfc_read(handle, answer.data(), answer.size(), 1000);
    }

    static std::vector<std::string> texts(const std::vector<LogLine>& lines)
    {
        std::vector<std::string> result;
        for (const LogLine& line : lines) result.push_back(line.level + " " + line.text);
        return result;
    }

    // Keeps the ERROR texts alone, so lines at other levels don't disturb the comparison.
    static std::vector<std::string> errors(const std::vector<LogLine>& lines)
    {
        std::vector<std::string> result;
        for (const LogLine& line : lines)
            if (line.level == "ERROR") result.push_back(line.text);
        return result;
    }
};

TEST_F(NfcIo, AnExchangeReturnsTheWholeAnswerAndZeroesTheCommand)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    // Opened outside logged(), so that the list compared below holds the lines of the exchange
    // alone.
    void* handle = open();
    std::array<unsigned char, 512> answer{};
    int length = 0;
    const auto lines = unindented(logged([&] { length = exchange(handle, SELECT_APPLET, answer); }));
    // Ten bytes: the eight characters of "FIDO_2_0" and then SW1 and SW2, which stay at the end of
    // what libfido2 gets.
    ASSERT_EQ(length, 10);
    EXPECT_EQ(std::string(answer.begin(), answer.begin() + 8), "FIDO_2_0");
    EXPECT_EQ(answer[8], 0x90);
    EXPECT_EQ(answer[9], 0x00);

    // The command is overwritten in place, not removed: its size stays 13 while each byte is zero.
    // It is looked at before the close, while the handle still exists.
    const auto& pending = *static_cast<NfcIoHandle*>(handle)->pendingCommand;
    EXPECT_EQ(pending.size(), SELECT_APPLET.size());
    EXPECT_TRUE(std::all_of(pending.begin(), pending.end(), [](auto byte) { return byte == 0; }));

    // The entire trace in order. The status word has its own line and is left out of the dump,
    // hence length 8. The "Status code" is the first data byte, here 0x46, the 'F' of "FIDO_2_0".
    // Hex digits are not padded (0x4, 0x0), and each dump ends in a space.
    EXPECT_EQ(texts(lines), (std::vector<std::string>{
                                "XTRCE *****************",
                                "XTRCE Sending data...",
                                "XTRCE Protocol: T1",
                                "XTRCE msg in hexa - len: 13",
                                "XTRCE 0x0 0xa4 0x4 0x0 0x8 0xa0 0x0 0x0 0x6 0x47 0x2f 0x0 0x1 ",
                                "XTRCE Data sended",
                                "XTRCE sw1: 90 sw2: 0",
                                "XTRCE device response: ",
                                "XTRCE Status code: 0x46 - Unhandled error",
                                "XTRCE response in hexa - len: 8",
                                "XTRCE 0x46 0x49 0x44 0x4f 0x5f 0x32 0x5f 0x30 ",
                                "XTRCE *****************",
                            }));
    fido_nfc_close(handle);
}

TEST_F(NfcIo, AStatusWordAloneIsReturnedAndTracedAsEmpty)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    void* handle = open();
    std::array<unsigned char, 512> answer{};
    int length = 0;
    // A SELECT for the two-byte id 01 02. The card has an answer for SELECT_APPLET only, so it
    // replies 6A 82. That is no failure of the read: the two bytes are handed on for libfido2 to
    // judge.
    const std::vector<std::uint8_t> otherApplet{0x00, 0xA4, 0x04, 0x00, 0x02, 0x01, 0x02};
    const auto lines = unindented(logged([&] { length = exchange(handle, otherApplet, answer); }));
    EXPECT_EQ(length, 2);
    EXPECT_EQ(answer[0], 0x6A);
    EXPECT_EQ(answer[1], 0x82);
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"XTRCE", "empty response"}), lines.end());
    fido_nfc_close(handle);
}

TEST_F(NfcIo, TheDumpsAreOnlyMadeAtXtrce)
{
    nc::logging::exchangeLevel(nc::logging::TRACE);
    void* handle = open();
    std::array<unsigned char, 512> answer{};
    const auto lines = logged([&] { exchange(handle, SELECT_APPLET, answer); });
    // The same exchange that gives twelve lines at XTRCE must write nothing at TRACE.
    EXPECT_TRUE(lines.empty());
    fido_nfc_close(handle);
}

TEST_F(NfcIo, FailuresAreWrittenAndAnsweredWithMinusOne)
{
    void* handle = open();
    std::array<unsigned char, 512> answer{};
    const std::string noHandle = "Invalid or incorrect argument \"io_handle\" used";
    // The calls run in the order of the expected list below. Each has to return normally, since
    // its usual caller is libfido2's C code; the close has no result, so its log line is the only
    // sign of failure.
    const auto lines = unindented(logged([&] {
        EXPECT_EQ(fido_nfc_read(handle, answer.data(), answer.size(), 0), -1);  // nothing written
        EXPECT_EQ(fido_nfc_write(nullptr, SELECT_APPLET.data(), SELECT_APPLET.size()), -1);
        EXPECT_EQ(fido_nfc_read(nullptr, answer.data(), answer.size(), 0), -1);
        fido_nfc_close(nullptr);
    }));
    EXPECT_EQ(errors(lines),
              (std::vector<std::string>{
                  "Error on " + READ +
                      ": CustomCtap2InvalidDeviceException: Empty buffer, nothing to transmit to device",
                  "Error on " + WRITE + ": " + WRITE + ": " + noHandle,
                  "Error on " + READ + ": " + READ + ": " + noHandle,
                  "Error on " + CLOSE + ": " + CLOSE + ": " + noHandle,
              }));
    fido_nfc_close(handle);
}

TEST_F(NfcIo, AFailedTransmissionStillZeroesTheCommand)
{
    void* handle = open();
    std::array<unsigned char, 512> answer{};
    // The write inside exchange() still returns 0, because SCardTransmit is first called by the
    // read.
    qvsim::injectFailure("SCardTransmit", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    int length = 0;
    const auto lines = unindented(logged([&] { length = exchange(handle, SELECT_APPLET, answer); }));
    EXPECT_EQ(length, -1);
    EXPECT_EQ(errors(lines), std::vector<std::string>{
                                 "Error on " + READ +
                                 ": FidoCtap2NoServiceException: Failed SCardTransmit: " +
                                 nc::err::WinScardError(SCARD_E_NO_SERVICE).toString()});
    // The wipe must also happen on the path where the transmission throws, or the command's bytes
    // would stay in memory after a failure.
    const auto& pending = *static_cast<NfcIoHandle*>(handle)->pendingCommand;
    EXPECT_TRUE(std::all_of(pending.begin(), pending.end(), [](auto byte) { return byte == 0; }));
    fido_nfc_close(handle);
}

TEST_F(NfcIo, AFailedOpenKeepsItsExceptionForTheThreadAndLeavesNothingOpen)
{
    qvsim::SmartCard t0Card = cardAnswering("FIDO_2_0");
    t0Card.protocols = qvsim::kSmartCardT0;
    plugReader("T0 Reader", SCARD_READER_TYPE_NFC, t0Card);
    EXPECT_EQ(fido_nfc_open("T0 Reader"), nullptr);
    // An exception can't travel through libfido2's C code, so the open returns null and keeps it.
    // Rethrowing it here shows that type, text and code survive.
    expectThrows<CustomCtap2InvalidDeviceException>(
        [] { std::rethrow_exception(detail::takeOpenFailure()); },
        "CustomCtap2InvalidDeviceException: Active protocol T0, just T1 it's supported", 1137);
    EXPECT_EQ(detail::takeOpenFailure(), nullptr);  // taken once
    // With a null result the caller has nothing to close, so the open itself must release its
    // context and card connection.
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
}

TEST_F(NfcIo, TransmitApduSplitsTheAnswer)
{
    qvsim::SmartCard card = cardAnswering("FIDO_2_1");
    // An answer needs at least two bytes to be split into data, SW1 and SW2, so this one must
    // raise an exception.
    card.answers[{0x00, 0xB0, 0x00, 0x00}] = {0x90};  // a single byte: no status word
    plugReader("Other Reader", SCARD_READER_TYPE_NFC, card);
    void* handle = fido_nfc_open("Other Reader");
    ASSERT_NE(handle, nullptr);
    // The raw connection lets transmitApdu be called directly, without the write and read pair.
    const SCARDHANDLE connection = static_cast<NfcIoHandle*>(handle)->card;

    const ApduResponse response = transmitApdu(connection, SELECT_APPLET, SCARD_PROTOCOL_T1);
    EXPECT_EQ(response.sw1, 0x90u);
    EXPECT_EQ(response.sw2, 0x00u);
    EXPECT_EQ(std::string(response.data.begin(), response.data.end()), "FIDO_2_1");
    expectThrows<CustomCtap2Exception>(
        [&] { transmitApdu(connection, {0x00, 0xB0, 0x00, 0x00}, SCARD_PROTOCOL_T1); },
        "CustomCtap2Exception: Error: Card returned no valid response", 1137);
    // 3 is neither SCARD_PROTOCOL_T0 (1) nor SCARD_PROTOCOL_T1 (2), and exactly one of them has to
    // be named for a transmission.
    expectThrows<CustomCtap2Exception>(
        [&] { transmitApdu(connection, SELECT_APPLET, 3); },
        "CustomCtap2Exception: Unhandled scard transmition protocol", 1137);
    fido_nfc_close(handle);
}

}  // namespace
