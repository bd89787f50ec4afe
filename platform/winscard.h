// Smart-card functions of the stand-in for the Windows smart-card library, over the simulated
// smart-card service of platform/sim/smartcard.h or, when the machine chooses that back end
// there, over pcscd through pcsc-lite: contexts, the reader list and device types, status waits,
// card connections and their APDU exchanges, the card database and buffers the library allocates.
//
// Every function returns an SCARD status (a LONG; 0 is success). A buffer argument whose length
// is SCARD_AUTOALLOCATE receives, through the pointer passed as the buffer, a block that the
// caller frees with SCardFreeMemory; with a null buffer the length receives the size needed; with
// a caller's buffer too small the call fails with SCARD_E_INSUFFICIENT_BUFFER. Lengths of wide
// texts count characters and of UTF-8 texts (the functions ending in A) bytes, multi-strings
// included their final double NUL.
#pragma once

#include "platform/windows_types.h"

using SCARDCONTEXT = ULONG_PTR;
using LPSCARDCONTEXT = SCARDCONTEXT*;
using SCARDHANDLE = ULONG_PTR;
using LPSCARDHANDLE = SCARDHANDLE*;
using LPCBYTE = const BYTE*;
using LPCGUID = const GUID*;

// ---- Statuses -----------------------------------------------------------------------------------

constexpr LONG SCARD_S_SUCCESS = 0;
constexpr LONG SCARD_F_INTERNAL_ERROR = static_cast<LONG>(0x80100001u);
constexpr LONG SCARD_E_CANCELLED = static_cast<LONG>(0x80100002u);
constexpr LONG SCARD_E_INVALID_HANDLE = static_cast<LONG>(0x80100003u);
constexpr LONG SCARD_E_INVALID_PARAMETER = static_cast<LONG>(0x80100004u);
constexpr LONG SCARD_E_NO_MEMORY = static_cast<LONG>(0x80100006u);
constexpr LONG SCARD_E_INSUFFICIENT_BUFFER = static_cast<LONG>(0x80100008u);
constexpr LONG SCARD_E_UNKNOWN_READER = static_cast<LONG>(0x80100009u);
constexpr LONG SCARD_E_TIMEOUT = static_cast<LONG>(0x8010000Au);
constexpr LONG SCARD_E_SHARING_VIOLATION = static_cast<LONG>(0x8010000Bu);
constexpr LONG SCARD_E_NO_SMARTCARD = static_cast<LONG>(0x8010000Cu);
constexpr LONG SCARD_E_UNKNOWN_CARD = static_cast<LONG>(0x8010000Du);
constexpr LONG SCARD_E_PROTO_MISMATCH = static_cast<LONG>(0x8010000Fu);
constexpr LONG SCARD_E_INVALID_VALUE = static_cast<LONG>(0x80100011u);
constexpr LONG SCARD_E_SYSTEM_CANCELLED = static_cast<LONG>(0x80100012u);
constexpr LONG SCARD_E_READER_UNAVAILABLE = static_cast<LONG>(0x80100017u);
constexpr LONG SCARD_E_NO_SERVICE = static_cast<LONG>(0x8010001Du);
constexpr LONG SCARD_E_SERVICE_STOPPED = static_cast<LONG>(0x8010001Eu);
constexpr LONG SCARD_E_NO_READERS_AVAILABLE = static_cast<LONG>(0x8010002Eu);
constexpr LONG SCARD_W_UNRESPONSIVE_CARD = static_cast<LONG>(0x80100066u);
constexpr LONG SCARD_W_REMOVED_CARD = static_cast<LONG>(0x80100069u);

// ---- Contexts, buffers, time-outs ---------------------------------------------------------------

constexpr DWORD SCARD_SCOPE_USER = 0;
constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFFu;
constexpr DWORD INFINITE_SCARD_TIMEOUT = 0xFFFFFFFFu;  // a status wait without time limit

// ---- Readers and their states -------------------------------------------------------------------

// Device types of SCardGetDeviceTypeIdW. TPM and NGC readers hold virtual smart cards; an NFC
// reader holds the cards tapped on it.
constexpr DWORD SCARD_READER_TYPE_SERIAL = 0x01;
constexpr DWORD SCARD_READER_TYPE_KEYBOARD = 0x04;
constexpr DWORD SCARD_READER_TYPE_USB = 0x20;
constexpr DWORD SCARD_READER_TYPE_PCMCIA = 0x40;
constexpr DWORD SCARD_READER_TYPE_TPM = 0x80;
constexpr DWORD SCARD_READER_TYPE_NFC = 0x100;
constexpr DWORD SCARD_READER_TYPE_NGC = 0x400;

// The pseudo-reader whose state changes when a reader is plugged in or out; the high 16 bits of
// its event state hold the number of readers.
#define SCARD_PNP_NOTIFICATION u"\\\\?PnP?\\Notification"

constexpr DWORD SCARD_STATE_UNAWARE = 0x00000000;
constexpr DWORD SCARD_STATE_IGNORE = 0x00000001;
constexpr DWORD SCARD_STATE_CHANGED = 0x00000002;
constexpr DWORD SCARD_STATE_UNKNOWN = 0x00000004;
constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x00000008;
constexpr DWORD SCARD_STATE_EMPTY = 0x00000010;
constexpr DWORD SCARD_STATE_PRESENT = 0x00000020;
constexpr DWORD SCARD_STATE_ATRMATCH = 0x00000040;
constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x00000080;
constexpr DWORD SCARD_STATE_INUSE = 0x00000100;
constexpr DWORD SCARD_STATE_MUTE = 0x00000200;
constexpr DWORD SCARD_STATE_UNPOWERED = 0x00000400;

// One watched reader of SCardGetStatusChangeW. The high 16 bits of a reader's event state count
// the insertions and removals of cards in it.
struct SCARD_READERSTATEW {
    LPCWSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
};
using LPSCARD_READERSTATEW = SCARD_READERSTATEW*;
static_assert(sizeof(SCARD_READERSTATEW) == 64);

// ---- Connections --------------------------------------------------------------------------------

constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
constexpr DWORD SCARD_SHARE_SHARED = 2;
constexpr DWORD SCARD_SHARE_DIRECT = 3;

constexpr DWORD SCARD_PROTOCOL_UNDEFINED = 0x0;
constexpr DWORD SCARD_PROTOCOL_T0 = 0x1;
constexpr DWORD SCARD_PROTOCOL_T1 = 0x2;

constexpr DWORD SCARD_LEAVE_CARD = 0;
constexpr DWORD SCARD_RESET_CARD = 1;
constexpr DWORD SCARD_UNPOWER_CARD = 2;
constexpr DWORD SCARD_EJECT_CARD = 3;

// The protocol control information of SCardTransmit: which protocol the APDU travels by. The
// send information must name the connection's active protocol; the receive information, when
// given, gets the protocol the answer came by.
struct SCARD_IO_REQUEST {
    DWORD dwProtocol;
    DWORD cbPciLength;  // the size of the structure, with anything a protocol adds after it
};
using PSCARD_IO_REQUEST = SCARD_IO_REQUEST*;
using LPSCARD_IO_REQUEST = SCARD_IO_REQUEST*;
using LPCSCARD_IO_REQUEST = const SCARD_IO_REQUEST*;
static_assert(sizeof(SCARD_IO_REQUEST) == 8);

// Card states of SCardStatusW.
constexpr DWORD SCARD_ABSENT = 1;
constexpr DWORD SCARD_PRESENT = 2;
constexpr DWORD SCARD_SPECIFIC = 6;

// The provider kinds of SCardGetCardTypeProviderNameW; the card database knows the CSP's.
constexpr DWORD SCARD_PROVIDER_PRIMARY = 1;
constexpr DWORD SCARD_PROVIDER_CSP = 2;

extern "C" {

// The send information for each protocol.
extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
#define SCARD_PCI_T0 (&g_rgSCardT0Pci)
#define SCARD_PCI_T1 (&g_rgSCardT1Pci)

// A context with the service. Scope SCARD_SCOPE_USER or SCARD_SCOPE_SYSTEM; the reserved
// arguments must be null. Fails with SCARD_E_NO_SERVICE while the service is stopped.
LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                           LPSCARDCONTEXT context);
LONG SCardReleaseContext(SCARDCONTEXT context);

// The readers as a multi-string, in the order they were plugged in; groups must be null.
// Without readers SCARD_E_NO_READERS_AVAILABLE.
LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers, LPDWORD length);
// The same with the names in UTF-8; the length counts bytes.
LONG SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);

LONG SCardGetDeviceTypeIdW(SCARDCONTEXT context, LPCWSTR readerName, LPDWORD deviceTypeId);
LONG SCardGetDeviceTypeIdA(SCARDCONTEXT context, LPCSTR readerName, LPDWORD deviceTypeId);

// Waits until the state of one of the watched readers differs from its dwCurrentState, or
// `timeout` milliseconds of the machine's steady clock have passed (SCARD_E_TIMEOUT). A current
// state SCARD_STATE_UNAWARE differs from every state, and SCARD_STATE_CHANGED in it is ignored.
// Every entry's dwEventState receives the reader's state, with SCARD_STATE_CHANGED where it
// differs. A stopped service answers SCARD_E_SERVICE_STOPPED, a cancel as at log-off
// SCARD_E_SYSTEM_CANCELLED.
LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW readerStates,
                           DWORD count);

// A connection to the card in `reader`. The active protocol is T=1 when the card and the preferred
// protocols both have it, else T=0 likewise; none in common gives SCARD_E_PROTO_MISMATCH (a
// direct connection without preferred protocols has none, SCARD_PROTOCOL_UNDEFINED). A reader
// without a card answers SCARD_W_REMOVED_CARD.
LONG SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD shareMode,
                   DWORD preferredProtocols, LPSCARDHANDLE card, LPDWORD activeProtocol);
// The same with the reader's name in UTF-8.
LONG SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode,
                   DWORD preferredProtocols, LPSCARDHANDLE card, LPDWORD activeProtocol);
LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition);

// Sends one command APDU to the connected card and receives its answer (response data, then SW1
// SW2) into the caller's buffer, whose size `*receiveLength` gives and which gets the answer's.
// The send information must name the connection's protocol (SCARD_PCI_T0 or SCARD_PCI_T1; another
// gives SCARD_E_INVALID_VALUE); an answer larger than the buffer gives
// SCARD_E_INSUFFICIENT_BUFFER with the size needed in `*receiveLength` (the card has run the
// command); a card removed since the connection gives SCARD_W_REMOVED_CARD.
LONG SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST sendPci, LPCBYTE sendBuffer,
                   DWORD sendLength, LPSCARD_IO_REQUEST receivePci, LPBYTE receiveBuffer,
                   LPDWORD receiveLength);

// The reader names (a multi-string), state, active protocol and ATR of a connected card; a card
// removed since the connection gives SCARD_W_REMOVED_CARD.
LONG SCardStatusW(SCARDHANDLE card, LPWSTR readerNames, LPDWORD readerLength, LPDWORD state,
                  LPDWORD protocol, LPBYTE atr, LPDWORD atrLength);

// The card types of the card database whose ATR is `atr` (every type when null), as a
// multi-string; interface identifiers are not supported (count 0).
LONG SCardListCardsW(SCARDCONTEXT context, LPCBYTE atr, LPCGUID interfaces, DWORD interfaceCount,
                     LPWSTR cards, LPDWORD length);

LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT context, LPCWSTR cardName, DWORD providerId,
                                   LPWSTR provider, LPDWORD length);

// Frees a block a function allocated for SCARD_AUTOALLOCATE.
LONG SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory);
}
