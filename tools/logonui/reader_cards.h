// The cards of the simulated readers as the user handles them during a session: a card taken out
// of its reader stays in the user's hand, PIN tries and all, and is the one a later insert puts
// back, as with a real card, whose try counter lives on the card. Before its first removal a
// reader's card is the one the machine profile gives it. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/sim/smartcard.h"

namespace qvlogonui {

class ReaderCards {
public:
    explicit ReaderCards(std::map<std::string, qvsim::SmartCard> cards);

    // Puts the reader's card in. Refused (std::invalid_argument) for a reader without a card of
    // its own, and by the machine for one that holds a card already.
    void insert(const std::string& reader);
    // Takes the reader's card out and hands it back as it came out. Refused as insert is, and by
    // the machine for an empty reader.
    qvsim::SmartCard remove(const std::string& reader);

private:
    std::mutex mutex_;
    std::map<std::string, qvsim::SmartCard> cards_;
};

}  // namespace qvlogonui
