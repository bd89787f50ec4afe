// The passcode an authenticator app shows for a time-based OATH seed of the test identity server.
#pragma once

#include <cstdint>
#include <string>

#include "tools/testidp/server_config.h"

namespace qvbench {

// The code of the time step that holds `unixSeconds` (seconds since 1970 divided by the seed's
// period), with the seed's digit count. std::invalid_argument for a seed that is not "totp", has
// no positive period, or does not decode.
std::string totpCode(const qvtestidp::OathSeed& seed, std::int64_t unixSeconds);

}  // namespace qvbench
