// Readers and cards for the NFC tests: cards whose answer to the FIDO applet's SELECT is fixed,
// and cards that are software security keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/fido/fido_applet.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/winscard.h"

namespace qvtest {

inline const std::vector<std::uint8_t> SELECT_APPLET(nc::fido::custom_ctap::SELECT_FIDO_APPLET.begin(),
                                                     nc::fido::custom_ctap::SELECT_FIDO_APPLET.end());

// A T=0/T=1 card that knows no application (SELECT: 6A 82).
inline qvsim::SmartCard plainCard()
{
    qvsim::SmartCard card;
    card.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
    return card;
}

// A card whose applet SELECT answers `data` followed by SW1 SW2.
inline qvsim::SmartCard cardAnswering(const std::string& data, std::uint8_t sw1 = 0x90,
                                      std::uint8_t sw2 = 0x00)
{
    qvsim::SmartCard card = plainCard();
    std::vector<std::uint8_t> answer(data.begin(), data.end());
    answer.push_back(sw1);
    answer.push_back(sw2);
    card.answers[SELECT_APPLET] = answer;
    return card;
}

// The card that is the software key `key` (added to the machine as a card key, presence given).
inline qvsim::SmartCard keyCard(qvsim::SecurityKey key)
{
    key.transport = qvsim::SecurityKeyTransport::Card;
    key.presenceTimeout = std::chrono::milliseconds(0);
    qvsim::addSecurityKey(key);
    qvsim::SmartCard card = plainCard();
    card.securityKey = key.name;
    return card;
}

inline qvsim::SecurityKey namedKey(const std::string& name)
{
    qvsim::SecurityKey key;
    key.name = name;
    return key;
}

inline void plugReader(const std::string& name, std::uint32_t type,
                       std::optional<qvsim::SmartCard> card = std::nullopt)
{
    qvsim::plugInSmartCardReader({name, type, std::move(card)});
}

// The readers that SCardConnectA reached, in order.
inline std::vector<std::string> connectedReaders()
{
    std::vector<std::string> readers;
    for (const qvsim::SmartCardConnection& connection : qvsim::smartCardConnections())
        if (connection.function == "SCardConnectA") readers.push_back(connection.reader);
    return readers;
}

}  // namespace qvtest
