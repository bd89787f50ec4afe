// One ISO 7816-4 APDU exchange with a card over WinSCard, and the XTRCE trace of exchanges that
// the NFC transport writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/winscard.h"

namespace nc::fido::custom_ctap {

struct ApduResponse {
    std::uint32_t sw2 = 0;
    std::uint32_t sw1 = 0;
    std::vector<std::uint8_t> data;  // the answer's bytes before the status word
};

// Sends `command` on the connection by `protocol` (SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1) and
// splits the answer. A failed transmission, an answer shorter than the status word or another
// protocol raise CustomCtap2Exception.
ApduResponse transmitApdu(SCARDHANDLE card, const std::vector<std::uint8_t>& command,
                          DWORD protocol);

namespace detail {

// The send information of a protocol (SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1).
const SCARD_IO_REQUEST* sendPci(DWORD protocol) noexcept;

// Whether the bytes of an exchange may be dumped: only those of a SELECT (CLA 00, INS A4), which
// names an application and answers its version. Every other exchange may carry a security key's
// assertion, its credential ids or its PIN protocol, whose bytes never reach the log.
bool showsExchangeBytes(const std::uint8_t* command, std::size_t length) noexcept;

// XTRCE: the separator, "Sending data...", the protocol, the command's length and, with
// `showBytes`, the command in hexadecimal.
void traceCommand(DWORD protocol, const std::uint8_t* command, std::size_t length,
                  bool showBytes);
// XTRCE: the status word, the CTAP status of the data's first byte, the data's length and, with
// `showBytes`, the data in hexadecimal, then the separator. `answer` holds at least the status
// word.
void traceAnswer(const std::uint8_t* answer, std::size_t length, bool showBytes);

}  // namespace detail

}  // namespace nc::fido::custom_ctap
