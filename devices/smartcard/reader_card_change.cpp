/*
 * Tells from one reader state record whether a card was inserted or removed. It compares the
 * presence bit of the known state with that of the reported state, after masking the bits that
 * only describe use. From 0x10 (empty) to 0x22 (present, changed) is an insertion.
 */
#include "devices/smartcard/reader_card_change.h"

#include <cstdio>
#include <string>

#include "runtime/log.h"
#include "runtime/text_conversion.h"

namespace nc::smartcard {
namespace {

// How the card is being used, not whether it is there.
constexpr DWORD USAGE_BITS =
    SCARD_STATE_IGNORE | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE | SCARD_STATE_UNPOWERED;

std::string hex8(DWORD value)
{
    // Eight digits for a 32-bit value and the closing zero.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

ReaderChange readerCardChange(const SCARD_READERSTATEW& state)
{
    const DWORD event = state.dwEventState & ~USAGE_BITS;
    const DWORD current = state.dwCurrentState & ~USAGE_BITS;
    if (event == current || (state.dwEventState & SCARD_STATE_CHANGED) == 0) return ReaderChange::None;

    const std::string reader =
        state.szReader != nullptr ? nc::wideToUtf8(std::u16string(state.szReader)) : std::string();
    nc::logging::xtrace("Reader states: '", reader, "'", " dwEventState=0x", hex8(event),
                        " dwCurrentState=0x", hex8(current));
    const bool present = (event & SCARD_STATE_PRESENT) != 0;
    const bool wasPresent = (current & SCARD_STATE_PRESENT) != 0;
    if (present && !wasPresent) {
        nc::logging::debug("Reader '", reader, " recieved a card");
        return ReaderChange::CardInserted;
    }
    if (!present && wasPresent) {
        nc::logging::debug("Reader '", reader, " lost a card");
        return ReaderChange::CardRemoved;
    }
    // Presence is the same on both sides. A card taken into use goes from 0x20 to 0x122, masked to
    // 0x22: the values differ by the changed bit, yet no card moved.
    return ReaderChange::None;
}

}  // namespace nc::smartcard
