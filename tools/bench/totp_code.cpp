/*
 * Derives a time-based passcode by turning the time into a step number and passing that to the
 * OATH generator as its counter.
 */
#include "tools/bench/totp_code.h"

#include <stdexcept>

#include "oath/oath.h"
#include "runtime/secure_buffer.h"

namespace qvbench {

std::string totpCode(const qvtestidp::OathSeed& seed, std::int64_t unixSeconds)
{
    if (seed.tokenType != "totp" || seed.period <= 0 || unixSeconds < 0)
        throw std::invalid_argument("not a time-based seed with a period, or a negative time");
    nc::SecureBuffer code;
    // Whole periods only: with a period of 30, second 59 is in step 1 and second 60 in step 2.
    const auto step = static_cast<std::uint64_t>(unixSeconds / seed.period);
    if (nc::oath::GenerateOTP(seed.key, static_cast<int>(seed.length), step, &code) != 0)
        throw std::invalid_argument("the seed does not give a passcode");
    return std::string(code.view());
}

}  // namespace qvbench
