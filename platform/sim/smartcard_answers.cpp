// What a simulated card answers to a command APDU: its fixed answers, its security key, or the
// answers of a card that knows no application.
#include "platform/sim/security_key_core.h"
#include "platform/sim/smartcard_state.h"

namespace qvsim::detail {

std::optional<std::vector<std::uint8_t>> cardAnswer(const SmartCard& card, const std::vector<std::uint8_t>& command)
{
    if (const auto fixed = card.answers.find(command); fixed != card.answers.end()) return fixed->second;
    if (card.securityKey) return keys::transmitApdu(*card.securityKey, command);
    // ISO 7816-4: "file or application not found" for a SELECT, "instruction not supported" else.
    constexpr std::uint8_t kSelect = 0xA4;
    if (command.size() >= 2 && command[1] == kSelect) return std::vector<std::uint8_t>{0x6A, 0x82};
    return std::vector<std::uint8_t>{0x6D, 0x00};
}

}  // namespace qvsim::detail
