// nc::OATHSettings: one cached OATH seed with its parameters, as the oath table keeps it and the
// passcode validators use it, and the check of a typed passcode against it. The seed is a secret:
// it is never logged, and the record zeroes it when it is cleared or destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nc {

class SecureBuffer;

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
    OATHSettings(const OATHSettings&) = default;
    OATHSettings(OATHSettings&&) = default;
    OATHSettings& operator=(const OATHSettings&) = default;
    OATHSettings& operator=(OATHSettings&&) = default;
    ~OATHSettings();

    // Back to the empty record: empty texts, numbers 0.
    void clear();

    // The bounds of a record that can be checked. Every counter in the window costs an HMAC and
    // is one more passcode that a guess may hit: a "totp" window of a day on either side, or a
    // look-ahead of 1000 counters, is already generous.
    static constexpr std::int64_t MAX_PERIOD_SECONDS = 3600;
    static constexpr std::int64_t MAX_TOTP_OFFSET_MINUTES = 1440;
    static constexpr std::int64_t MAX_HOTP_OFFSET = 1000;
    // The lowest "hotp" counter a stored record may hold: a seed is kept with the server's
    // counter minus one, so that the server's counter, 0 at the least, is the first checked.
    static constexpr std::int64_t NO_COUNTER_USED = -1;

    // Whether the parameters lie within the bounds: token type "totp" with a period of 1 to 3600
    // seconds and an offset of 0 to 1440 minutes, or "hotp" with an offset of 0 to 1000 counters
    // and a counter of at least `lowestCounter`; and a length of 1 to 8 digits (digits()).
    bool isWithinBounds(std::int64_t lowestCounter) const noexcept;

    // The digit count to generate codes with: `length` when it is 1 to 8, else 0, which the
    // generator refuses, rather than some other count by narrowing.
    int digits() const noexcept;

    // Whether `code` is the passcode of a counter inside the acceptance window (HMAC-SHA1, `length`
    // digits). "totp": the time steps of `interval_counter` seconds around the current one, as
    // many on each side as whole steps fit in `offset` minutes. "hotp": the `offset` counters after
    // `interval_counter`. A counter below 0 is never checked.
    // On a match `*matched` is true and `*counter` is the counter of the code. Returns 0; 1046,
    // before any code is generated, for a null output or a record outside the bounds above (a
    // "hotp" counter may be NO_COUNTER_USED), or a window whose counters do not fit 64 bits;
    // otherwise the failure of decoding the seed or, when no code matched, that of the last code
    // generated.
    std::int32_t CheckOTP(const SecureBuffer& code, bool* matched, std::int64_t* counter) const;

    // Compares `code` with the codes of the counters base + first to base + last that are not
    // negative, in ascending order, up to the first match; `*counter` is the counter of the last
    // code generated, so on a match the matching one. Returns the result of the last generation
    // (0 when none was made), the failure of decoding the seed, or 1046 for a null output,
    // counters that overflow or, when there is a counter to check, a length outside 1 to 8.
    std::int32_t _checkWindow(std::int64_t base, const SecureBuffer& code, std::int64_t first,
                              std::int64_t last, bool* matched, std::int64_t* counter) const;
};

}  // namespace nc
