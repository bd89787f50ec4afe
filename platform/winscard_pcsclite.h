// The WinSCard functions of the pcsc-lite back end (platform/sim/smartcard.h): the Windows shapes
// of platform/winscard.h turned into the calls of platform/pcsc_lite_calls.h and back (UTF-16
// names and multi-strings, the reader-state records, the ATR's room), with the contexts and card
// handles recorded under handles of the stand-in's own. platform/winscard.cpp forwards to them
// after its argument checks and failure injection, for a context or card handle of this back end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/winscard.h"

namespace qvplatform::winscard::pcsc {

// The pcsc-lite handle behind a context (a card handle) of the stand-in; none when it belongs to
// the simulated service or is unknown.
std::optional<std::int64_t> contextOf(SCARDCONTEXT context);
std::optional<std::int64_t> cardOf(SCARDHANDLE card);

LONG establishContext(DWORD scope, LPSCARDCONTEXT context);
LONG releaseContext(SCARDCONTEXT context, std::int64_t pcscContext);
// pcscd's readers (UTF-8), in its order; SCARD_E_NO_READERS_AVAILABLE without any.
LONG readerNames(std::int64_t context, std::vector<std::string>& names);
LONG getDeviceTypeId(std::int64_t context, const std::string& readerName, DWORD& deviceTypeId);
LONG getStatusChange(std::int64_t context, DWORD timeout, LPSCARD_READERSTATEW readerStates, DWORD count);
// pcscd's SCARD_E_NO_SMARTCARD for an empty reader is answered as SCARD_W_REMOVED_CARD, as on
// Windows.
LONG connect(std::int64_t context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
             LPSCARDHANDLE card, LPDWORD activeProtocol);
LONG disconnect(SCARDHANDLE card, std::int64_t pcscCard, DWORD disposition);
LONG status(std::int64_t card, LPWSTR readerNames, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrLength);
// One APDU by `protocol` (SCARD_PROTOCOL_T0 or _T1) into the caller's buffer of `*receiveLength`
// bytes, which gets the answer's length (the size needed with SCARD_E_INSUFFICIENT_BUFFER).
LONG transmit(std::int64_t card, DWORD protocol, LPCBYTE command, DWORD commandLength, LPBYTE receiveBuffer,
              LPDWORD receiveLength);
// Whether the context may be used for the card database's calls.
LONG checkContext(std::int64_t context);

}  // namespace qvplatform::winscard::pcsc
