/*
 * Performs one command and answer exchange with a smart card and logs it at XTRCE level.
 * transmitApdu checks the protocol, traces the command, transmits into a local buffer, checks the
 * status and the length, then traces and splits the answer. Whether bytes may be dumped is decided
 * once, from the command, and governs both traces.
 */
#include "devices/fido/apdu.h"

#include <array>
#include <cstdio>
#include <string>

#include "devices/fido/ctap_status.h"
#include "devices/fido/nfc_exceptions.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"

namespace nc::fido::custom_ctap {
namespace {

constexpr std::size_t ANSWER_BUFFER_SIZE = 2048;
constexpr const char* SEPARATOR = "*****************";

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// "0x<byte> " per byte, in lower-case hexadecimal without leading zeros.
std::string hexDump(const std::uint8_t* bytes, std::size_t length)
{
    std::string text;
    // Five characters cover the longest form, such as "0xff "; the bytes 00 A4 give "0x0 0xa4 ".
    text.reserve(length * 5);
    for (std::size_t i = 0; i < length; ++i) text += "0x" + hex(bytes[i]) + " ";
    return text;
}

bool tracing() { return logging::currentLevel() >= logging::XTRCE; }

}  // namespace

namespace detail {

const SCARD_IO_REQUEST* sendPci(DWORD protocol) noexcept
{
    // Anything but T1 falls to T0, which relies on transmitApdu having refused other protocols
    // first.
    return protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
}

bool showsExchangeBytes(const std::uint8_t* command, std::size_t length) noexcept
{
    // The length test comes first, so a command shorter than two bytes is not indexed.
    return length >= 2 && command[0] == 0x00 && command[1] == 0xA4;
}

void traceCommand(DWORD protocol, const std::uint8_t* command, std::size_t length,
                  bool showBytes)
{
    // Leaves before hexDump builds text that would not be logged.
    if (!tracing()) return;
    logging::xtrace(SEPARATOR);
    logging::xtrace("Sending data...");
    logging::xtrace("Protocol: ", protocol == SCARD_PROTOCOL_T1 ? "T1" : "T0");
    logging::xtrace("msg in hexa - len: ", length);
    if (showBytes) logging::xtrace(hexDump(command, length));
}

void traceAnswer(const std::uint8_t* answer, std::size_t length, bool showBytes)
{
    if (!tracing()) return;
    // Unsigned subtraction: the caller must have ruled out a length below 2, or this wraps to a
    // huge index.
    const std::size_t dataLength = length - 2;
    logging::xtrace("sw1: ", hex(answer[dataLength]), " sw2: ", hex(answer[dataLength + 1]));
    logging::xtrace("device response: ");
    if (dataLength > 0) {
        logging::xtrace("Status code: 0x", hex(answer[0]), " - ", ctapStatusName(answer[0]));
        logging::xtrace("response in hexa - len: ", dataLength);
        if (showBytes) logging::xtrace(hexDump(answer, dataLength));
    } else {
        logging::xtrace("empty response");
    }
    logging::xtrace(SEPARATOR);
}

}  // namespace detail

ApduResponse transmitApdu(SCARDHANDLE card, const std::vector<std::uint8_t>& command,
                          DWORD protocol)
{
    if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1)
        throw CustomCtap2Exception("Unhandled scard transmition protocol");
    const bool showBytes = detail::showsExchangeBytes(command.data(), command.size());
    detail::traceCommand(protocol, command.data(), command.size(), showBytes);

    std::array<std::uint8_t, ANSWER_BUFFER_SIZE> answer{};
    const WipeGuard wipeAnswer(answer);
    // Goes in as the buffer's capacity and comes back as the number of bytes received, status word
    // included.
    DWORD length = answer.size();
    const LONG status = SCardTransmit(card, detail::sendPci(protocol), command.data(),
                                      static_cast<DWORD>(command.size()), nullptr, answer.data(),
                                      &length);
    if (status != SCARD_S_SUCCESS) throw CustomCtap2Exception("Failed SCardTransmit: ", status);
    logging::xtrace("Data sended");
    if (length < 2) throw CustomCtap2Exception("Error: Card returned no valid response");

    detail::traceAnswer(answer.data(), length, showBytes);
    // The status word is the last two bytes: an 8-byte answer has sw1 at index 6, sw2 at index 7
    // and 6 data bytes before them.
    ApduResponse response;
    response.sw1 = answer[length - 2];
    response.sw2 = answer[length - 1];
    response.data.assign(answer.begin(), answer.begin() + (length - 2));
    return response;
}

}  // namespace nc::fido::custom_ctap
