// Placeholder until the software security keys exist: the machine has no key.
#include "platform/sim/security_key_core.h"

namespace qvsim::keys {

bool exists(const std::string&) { return false; }
std::vector<std::string> pluggedUsbKeys() { return {}; }
void enteredField(const std::string&) {}
void leftField(const std::string&) {}
std::optional<std::vector<std::uint8_t>> transmitApdu(const std::string&,
                                                      const std::vector<std::uint8_t>&) {
    return std::nullopt;
}
int getAssertion(const std::string&, const std::string&, const std::array<std::uint8_t, 32>&,
                 const std::vector<std::vector<std::uint8_t>>&, const std::optional<std::string>&,
                 Assertion&) {
    return -1;
}

}  // namespace qvsim::keys
