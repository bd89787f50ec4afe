// Internal state of the simulated smart-card service and card key storage, shared by
// platform/winscard.cpp, platform/ncrypt.cpp and the test controls (platform/sim/smartcard.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine_state.h"
#include "platform/sim/smartcard.h"
#include "platform/windows_types.h"

namespace qvsim::detail {

struct ReaderRecord {
    SmartCardReader reader;
    std::u16string wideName;
    std::uint16_t cardEvents = 0;  // insertions and removals, the high word of the reader's state
    std::uint64_t cardSerial = 0;  // which insertion the present card is, for its connections
};

// Contexts and card handles of the pcsc-lite back end are handed out under handles of the
// simulated service too, so that they are counted alike and never collide; the record holds
// pcsc-lite's handle behind them.
struct ContextRecord {
    std::uint32_t scope = 0;
    std::uint64_t serviceGeneration = 0;  // the service run it was established in
    std::uint64_t cancelGeneration = 0;   // log-off cancels seen when it was established
    std::optional<std::int64_t> pcscContext{};
};

struct CardHandleRecord {
    std::string reader;
    std::uint64_t cardSerial = 0;
    std::uint32_t activeProtocol = 0;  // the SCARD_PROTOCOL_* the connection negotiated
    std::optional<std::int64_t> pcscCard{};
};

struct KeyStorageRecord {
    std::string provider;
    std::optional<std::string> reader;  // set through "SmartCardReader"
};

struct SmartCardService {
    std::mutex mutex;                   // guards everything below
    std::condition_variable changed;    // notified on every change of readers, cards or service

    std::vector<ReaderRecord> readers;  // in the order they were plugged in
    std::vector<SmartCardType> types;
    SmartCardBackEnd backEnd = SmartCardBackEnd::Simulated;
    bool running = true;
    std::uint64_t serviceGeneration = 0;  // counts stops
    std::uint64_t cancelGeneration = 0;   // counts log-off cancels
    std::uint64_t nextCardSerial = 1;
    std::size_t waiting = 0;

    std::uintptr_t nextHandle = 0x5C000;
    std::map<std::uintptr_t, ContextRecord> contexts;  // handed out and not yet released
    std::map<std::uintptr_t, CardHandleRecord> cardHandles;
    std::map<std::uintptr_t, KeyStorageRecord> keyStorageHandles;
    std::vector<std::uint32_t> establishedScopes;
    std::vector<KeyStoragePropertyCall> propertyCalls;
    std::vector<SmartCardConnection> connections;
    std::vector<SmartCardTransmission> transmissions;

    TrackedBlocks buffers;  // SCARD_AUTOALLOCATE blocks (thread-safe on its own)

    // The reader of that name; null when none is plugged in.
    ReaderRecord* findReader(const std::string& name);
    // The reader holding the card a simulated connection was made to; null once that card was
    // removed or its reader unplugged.
    ReaderRecord* connectedReader(const CardHandleRecord& connection);
    const SmartCardType* findTypeByName(const std::string& name) const;
    // The first card type of that ATR; null when none.
    const SmartCardType* findTypeByAtr(const std::vector<std::uint8_t>& atr) const;
    std::uintptr_t newHandle() { return nextHandle += 0x10; }
};

SmartCardService& smartCardService();

// What presenting a PIN to the card in a simulated reader came to.
enum class PinVerdict {
    NoCard,   // no such reader, or no card in it
    Blocked,  // no tries were left, or this wrong PIN used the last one
    Wrong,    // a wrong PIN; tries are left
    Right,
    OutOfBounds,  // a PIN of a length the card's driver refuses; no try is used
};
// Presents a PIN to the card in `reader` and writes its tries back into the reader's record, in
// one step, so that logons at the same time count every try: `matches(cardPin)` tells whether
// the PIN presented is the card's (it runs under the service's lock: it must not call the
// service). A PIN of `pinLength` UTF-16 units outside the card's bounds never reaches the card
// and leaves its tries alone. Otherwise a card without tries left is blocked whatever the PIN; a
// wrong PIN lowers the tries, the right one restores the card's limit. With Right,
// `certificates` gets the card's.
PinVerdict presentPin(const std::string& reader, std::size_t pinLength,
                      const std::function<bool(const std::string& cardPin)>& matches,
                      std::vector<SmartCardCertificate>& certificates);

// What `card` answers to the command APDU `command` (response data, then SW1 SW2; see SmartCard);
// nothing while the card is mute. It may ask the card's security key: never call it with the
// service's mutex held.
std::optional<std::vector<std::uint8_t>> cardAnswer(const SmartCard& card, const std::vector<std::uint8_t>& command);

// The length of the ATR that `atr` begins with, read from its format byte and interface bytes
// (ISO 7816-3), without reading past it; at most `available` bytes are looked at, and 0 means
// the bytes end before the ATR does.
std::size_t atrLength(const BYTE* atr, std::size_t available);

}  // namespace qvsim::detail
