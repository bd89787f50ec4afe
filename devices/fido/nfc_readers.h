// Discovery of the readers that can carry a FIDO key: contactless or USB readers whose card
// answers the FIDO applet, or that hold no card yet (a key can be tapped later).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/winscard.h"

namespace nc::fido::custom_ctap {

// The reader types a key can be reached through: SCARD_READER_TYPE_USB and SCARD_READER_TYPE_NFC.
const std::set<DWORD>& acceptedReaderTypes();

// The FIDO-capable readers in the order the smart-card service lists them; none when the service
// knows no reader. A context or listing failure raises CustomCtap2Exception.
std::vector<std::string> listNfcReaders();

// Whether the reader's type is accepted and its card answers the applet probe, or it has no card.
bool isFidoReader(SCARDCONTEXT context, const std::string& readerName);

// Whether the card in the reader selects the FIDO applet and names a version the transport speaks
// ("U2F_V2", "FIDO_2_0", "FIDO_2_1"). No card raises FidoCtap2NotConnectedDeviceException.
bool selectFidoApplet(const std::string& readerName);

}  // namespace nc::fido::custom_ctap
