// nc::smartcard::readerCardChange: whether a reader gained or lost its card, from one reader
// state after a successful status wait.
#pragma once

#include "devices/smartcard/reader_events.h"
#include "platform/winscard.h"

namespace nc::smartcard {

// Compares the event state with the current state that was passed in, both without the bits
// that only say how the card is used (ignored, exclusive, in use, unpowered). Nothing changed,
// or no SCARD_STATE_CHANGED in the event state: None. Otherwise the card's presence decides:
// CardInserted, CardRemoved, or None when it stayed as it was (a count in the high 16 bits that
// moved, say). Logs the two states (XTRCE) and an arrival or loss (DEBUG).
ReaderChange readerCardChange(const SCARD_READERSTATEW& state);

}  // namespace nc::smartcard
