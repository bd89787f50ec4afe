// The values the smart-card enumeration hands out besides the card record: a user certificate
// found on a card, the kind of a reader, and the records of the available cards by user.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "devices/smartcard/smart_card_info.h"

namespace nc::smartcard {

// One user certificate of a card.
struct CertificateInfo {
    std::string upn;        // lower-cased in A to Z only; the other bytes as the card has them
    std::string container;  // the key container of its key, UTF-8

    bool operator==(const CertificateInfo&) const = default;
};

// Readers of virtual smart cards (TPM and NGC device types) and every other reader. As a filter
// of the reader listing, 0 stands for all readers.
enum class ReaderType : int {
    Virtual = 1,
    Physical = 2,
};

// A user principal name (lower-cased, as the certificate yields it) to one record per
// certificate container of that user, on whichever cards.
using SmartCardsByUser = std::map<std::string, std::vector<SmartCardInfo>>;

}  // namespace nc::smartcard
