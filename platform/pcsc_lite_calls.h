// The calls the WinSCard stand-in makes of pcsc-lite, its second back end beside the simulated
// service. pcsc-lite's client library exports the same function names as the Windows smart-card
// library with other widths (64-bit DWORD and LONG on Linux) and UTF-8 names, so the stand-in
// never links it: pcsc_lite_calls.cpp loads it at run time and is the only file that sees its
// declarations. This header speaks plain C++ types only, so that either side can include it.
//
// Statuses are the 32-bit SCARD statuses of Windows, which pcsc-lite shares bit for bit; a
// library that cannot be loaded, or lacks a function, answers SCARD_E_NO_SERVICE. Reader states
// carry the same bits in both worlds; card states and protocols are converted here to the
// Windows values. The PnP pseudo-reader's name is passed through as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvplatform::pcsclite {

using Status = std::int32_t;
using Handle = std::int64_t;  // a context or card handle of pcsc-lite

// The library the next calls load (by default "libpcsclite.so.1"). A library loaded before
// stays loaded: calls under way may still be in it.
void setLibrary(const std::string& name);

Status establishContext(std::uint32_t scope, Handle& context);
Status releaseContext(Handle context);
Status isValidContext(Handle context);

// The readers' names (UTF-8) in pcscd's order.
Status listReaders(Handle context, std::vector<std::string>& names);

// One watched reader of a status wait.
struct ReaderWatch {
    std::string reader;  // UTF-8
    std::uint32_t currentState = 0;
    std::uint32_t eventState = 0;
    std::vector<std::uint8_t> atr;  // filled by the wait
};
// Waits `timeout` milliseconds of real time (0xFFFFFFFF: without limit) for a change.
Status getStatusChange(Handle context, std::uint32_t timeout, std::vector<ReaderWatch>& watches);

// `protocols` and `activeProtocol` in Windows bits (T=0 1, T=1 2, raw 0x10000).
Status connect(Handle context, const std::string& reader, std::uint32_t shareMode,
               std::uint32_t protocols, Handle& card, std::uint32_t& activeProtocol);
Status disconnect(Handle card, std::uint32_t disposition);

struct CardStatus {
    std::vector<std::string> readers;  // UTF-8
    std::uint32_t state = 0;           // Windows card state: 1 absent ... 6 specific, 0 unknown
    std::uint32_t protocol = 0;        // Windows bits
    std::vector<std::uint8_t> atr;
};
Status status(Handle card, CardStatus& result);

// The ATR of the card in `reader`, asked on a context of its own with a status wait that does not
// wait: SCARD_E_NO_SMARTCARD for an empty reader, pcscd's status when the wait fails
// (SCARD_E_UNKNOWN_READER for a reader it lacks).
Status cardAtr(const std::string& reader, std::vector<std::uint8_t>& atr);

// One command APDU by `protocol` (Windows bits: T=0 1, T=1 2) into `answer`, a buffer of
// `answerLength` bytes; `answerLength` gets the answer's length, or with
// SCARD_E_INSUFFICIENT_BUFFER the size pcsc-lite reports as needed.
Status transmit(Handle card, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t commandLength,
                std::uint8_t* answer, std::uint32_t& answerLength);

}  // namespace qvplatform::pcsclite
