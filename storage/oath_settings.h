// nc::OATHSettings: one cached OATH seed with its parameters, as the oath table keeps it and the
// passcode validators use it. The seed is a secret: it is never logged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nc {

struct OATHSettings {
    std::string seed;  // the shared secret as the identity server sent it (Base32)
    // "totp": the period in seconds; "hotp": the last counter value consumed.
    std::int64_t interval_counter = 0;
    // "totp": the minutes accepted on either side of now; "hotp": the counter values looked ahead.
    std::int64_t offset = 0;
    std::int64_t length = 0;    // number of passcode digits
    std::string capability_id;  // the capability the seed belongs to
    std::string token_type;     // "totp" or "hotp"

    OATHSettings() = default;
    OATHSettings(std::string seed, std::int64_t interval_counter, std::int64_t offset,
                 std::int64_t length, std::string capability_id, std::string token_type)
        : seed(std::move(seed)),
          interval_counter(interval_counter),
          offset(offset),
          length(length),
          capability_id(std::move(capability_id)),
          token_type(std::move(token_type))
    {
    }
};

}  // namespace nc
