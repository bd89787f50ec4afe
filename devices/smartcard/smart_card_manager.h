// nc::smartcard::SmartCardManager: the smart-card readers and cards of the machine. This part
// holds the one-shot operations: the reader listing and types, the card in a reader described as
// a SmartCardInfo, the user certificates of a card, and the available cards by user.
//
// Every operation opens a WinSCard context of its own with the manager's scope and releases it,
// with every card handle, buffer, certificate store and key storage handle, before it returns:
// the operations run on any thread, concurrently with each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/smartcard/certificate_info.h"
#include "devices/smartcard/smart_card_exception.h"
#include "devices/smartcard/smart_card_info.h"

namespace nc::smartcard {

class SmartCardManager {
public:
    // `scope`: SCARD_SCOPE_SYSTEM (2) or SCARD_SCOPE_USER (0), used for every context.
    explicit SmartCardManager(int scope);
    SmartCardManager(const SmartCardManager&) = delete;
    SmartCardManager& operator=(const SmartCardManager&) = delete;

    // The readers of the type (0 all, 1 Virtual, 2 Physical) in the service's order. Never
    // raises: no reader gives an empty list, a failure the readers gathered before it (WARN).
    std::vector<std::u16string> get_connected_readers(int readerType);
    ReaderType get_reader_type(std::u16string reader);
    bool reader_has_card(std::u16string reader);
    // The first card type name the card database gives for the card's ATR.
    std::u16string get_cardname_from_reader(std::u16string reader);
    SmartCardInfo extract_smart_card_info_from_reader(std::u16string reader,
                                                      std::u16string instanceId);
    // The user certificates of the card with a UPN and key information, in store order.
    std::vector<CertificateInfo> get_certsinfo_from_smartcard(const SmartCardInfo& card);

    // One record per reader with a card; a reader that fails is left out (WARN).
    std::vector<SmartCardInfo> get_connected_smartcards();
    std::vector<SmartCardInfo> get_connected_smartcards_seq();
    std::vector<SmartCardInfo> get_connected_smartcards_on_readers(
        const std::vector<std::u16string>& readers);

    // The records of every certificate of every connected card, by UPN; a card that fails
    // contributes what it gave before the failure (WARN).
    SmartCardsByUser get_available_smartcards();
    SmartCardsByUser get_available_smartcards_seq();
    SmartCardsByUser get_available_smartcards_from_cards(const std::vector<SmartCardInfo>& cards);

private:
    std::uint32_t _scope;
};

}  // namespace nc::smartcard
