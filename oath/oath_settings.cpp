#include "oath/oath_settings.h"

#include <algorithm>
#include <cstring>

#include "oath/oath.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"

namespace nc {
namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;  // 100-nanosecond units

// Zeroes every character the string holds room for, then empties it.
void wipe(std::string& text) noexcept
{
    text.resize(text.capacity());
    secureZero(text.data(), text.size());
    text.clear();
}

bool sameCode(const SecureBuffer& a, const SecureBuffer& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

OATHSettings::~OATHSettings() { wipe(seed); }

bool OATHSettings::isWithinBounds(std::int64_t lowestCounter) const noexcept
{
    if (digits() == 0) return false;
    if (token_type == "totp")
        return interval_counter >= 1 && interval_counter <= MAX_PERIOD_SECONDS && offset >= 0 &&
               offset <= MAX_TOTP_OFFSET_MINUTES;
    if (token_type == "hotp")
        return interval_counter >= lowestCounter && offset >= 0 && offset <= MAX_HOTP_OFFSET;
    return false;
}

int OATHSettings::digits() const noexcept
{
    return length >= 1 && length <= 8 ? static_cast<int>(length) : 0;
}

void OATHSettings::clear()
{
    wipe(seed);
    interval_counter = 0;
    offset = 0;
    length = 0;
    capability_id.clear();
    token_type.clear();
}

std::int32_t OATHSettings::CheckOTP(const SecureBuffer& code, bool* matched,
                                    std::int64_t* counter) const
{
    if (matched == nullptr || counter == nullptr) return err::QV_EINVAL;
    *matched = false;
    *counter = 0;
    // A record out of bounds, whether it came from the server or from the data store, is refused
    // before the first code is generated: its window would cost an HMAC per counter and widen the
    // chance of a guessed passcode.
    if (!isWithinBounds(NO_COUNTER_USED)) return err::QV_EINVAL;
    if (token_type == "totp") {
        const std::int64_t period = interval_counter;
        const std::int64_t halfWidth = offset * 60 / period;
        const std::int64_t now = logging::nowTicks() / kTicksPerSecond;
        return _checkWindow(now / period, code, -halfWidth, halfWidth, matched, counter);
    }
    return _checkWindow(interval_counter, code, 1, offset, matched, counter);
}

std::int32_t OATHSettings::_checkWindow(std::int64_t base, const SecureBuffer& code,
                                        std::int64_t first, std::int64_t last, bool* matched,
                                        std::int64_t* counter) const
{
    if (matched == nullptr || counter == nullptr) return err::QV_EINVAL;
    *matched = false;
    *counter = 0;
    SecureBuffer key;
    std::int32_t result = oath::base32Decode(seed, &key);
    if (result != err::SUCCESS) return result;
    if (first > last) return result;

    std::int64_t from = 0, to = 0;
    if (__builtin_add_overflow(base, first, &from) || __builtin_add_overflow(base, last, &to))
        return err::QV_EINVAL;
    // Counters count from 0: a window reaching below it, as one around a clock near 1970 does,
    // checks its counters from 0 on, and none passes a negative one on as a huge unsigned counter.
    if (to < 0) return result;
    from = std::max<std::int64_t>(from, 0);
    // Every generation would be refused alike: refused once, without walking the window.
    if (digits() == 0) return err::QV_EINVAL;
    const oath::HOTPGenerator generator("SHA1", key.data(), key.size(), digits());
    SecureBuffer generated;
    for (std::int64_t candidate = from;; ++candidate) {
        result = generator.Generate(static_cast<std::uint64_t>(candidate), &generated);
        if (result == err::SUCCESS) {
            *counter = candidate;
            if (sameCode(generated, code)) {
                *matched = true;
                break;
            }
        }
        if (candidate == to) break;
    }
    return result;
}

}  // namespace nc
