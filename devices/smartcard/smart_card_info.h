// nc::smartcard::SmartCardInfo: one key container on a smart card, as the smart-card manager
// finds it and a user keeps the last one it logged on with. The names are UTF-16, as the smart
// card functions give them.
#pragma once

#include <string>

namespace nc::smartcard {

struct SmartCardInfo {
    std::u16string instanceId;     // the reader's device instance id
    std::u16string readerName;
    std::u16string cardName;
    std::u16string providerName;   // the cryptographic provider that serves the card
    std::u16string containerName;  // the key container holding the certificate's key
    bool isVirtual = false;        // a TPM virtual smart card

    bool operator==(const SmartCardInfo&) const = default;
};

}  // namespace nc::smartcard
