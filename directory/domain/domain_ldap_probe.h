// Whether the directory of the computer's domain answers: the probe made before a change of
// password through the reset page.
#pragma once

#include <cstdint>

namespace nc::domain {

// True when a connection to the Global Catalog of the computer's DNS domain opens within the
// time-out; false without asking anything when the computer has no DNS domain. Never throws.
bool CanConnectToDomainLdap(std::int32_t timeoutSeconds);

}  // namespace nc::domain
