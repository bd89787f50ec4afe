/*
 * Turns a number of days into an end minute, keeps it in the preferences and answers from a
 * process-wide copy. startGracePeriod computes the end and hands it to storeFinalTimeStamp, which
 * writes the row first and the copy second. finalTimeStamp goes to the preferences only while that
 * copy is 0. startGracePeriod overwrites an existing end unchecked, so needToStartGracePeriod has
 * to be asked first.
 */
#include "grace_period/grace_period.h"

#include <stdexcept>

#include "grace_period/final_time_stamp_cache.h"
#include "platform/kernel32.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/preferences.h"

namespace nc::grace_period {

namespace detail {

std::atomic<std::int64_t> finalTimeStampCache{0};

}  // namespace detail

namespace {

constexpr const char* kFinalTimeStamp = "grace_period_final_time_stamp";
constexpr std::int64_t kTicksPerMinute = 600000000;  // 100-nanosecond units
constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::int64_t kEpochDifference = 116444736000000000LL;  // 1601 -> 1970, 100-ns units

// "<days> days <hours> hs <minutes> mins" of the time left until `finalMinute`; all 0 when none.
std::string logForm(std::int32_t finalMinute)
{
    // With 1530 minutes left this gives 30 minutes, 1 day and 25 - 24 = 1 hour.
    const std::int64_t left = finalMinute - currentMinute();
    const std::int64_t minutes = left > 0 ? left % 60 : 0;
    const std::int64_t days = left > 0 ? left / kMinutesPerDay : 0;
    const std::int64_t hours = left > 0 ? left / 60 - days * 24 : 0;
    return std::to_string(days) + " days " + std::to_string(hours) + " hs " +
           std::to_string(minutes) + " mins";
}

}  // namespace

std::int64_t currentMinute()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const auto ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (static_cast<std::int64_t>(ticks) - kEpochDifference) / kTicksPerMinute;
}

GracePeriodException::GracePeriodException(const std::string& message)
    : Exception(err::QV_EFAIL, message)
{
}

bool needToStartGracePeriod(std::int32_t days)
{
    QV_TRACE(logging::DEBUG);
    if (days == 0) return false;
    try {
        // Only the row's existence counts, so a finished period stored as "-1" is not started
        // again.
        return !Preferences().exists(kFinalTimeStamp);
    } catch (...) {
        return false;
    }
}

void startGracePeriod(std::int32_t days)
{
    QV_TRACE(logging::DEBUG);
    // The current minute plus whole days: (now + days × 1440 × 600000000) / 600000000 without an
    // intermediate that could overflow.
    const std::int64_t finalMinute = currentMinute() + std::int64_t{days} * kMinutesPerDay;
    storeFinalTimeStamp(static_cast<std::int32_t>(finalMinute));
}

std::int32_t finalTimeStamp()
{
    // A finished period's -1 is served from the copy too; a stored 0 is read anew on each call.
    if (const std::int64_t cached = detail::finalTimeStampCache.load(); cached != 0)
        return static_cast<std::int32_t>(cached);
    const std::string text = Preferences().get<std::string>(kFinalTimeStamp);
    long long stored = 0;
    try {
        // Both errors std::stoll throws derive from std::logic_error; digits followed by other
        // text still parse, "12x" as 12.
        stored = std::stoll(text, nullptr, 10);
    } catch (const std::logic_error&) {
        throw GracePeriodException("Unexpected timestamp from db '" + text + "'");
    }
    const auto minutes = static_cast<std::int32_t>(stored);
    logging::debug(kFinalTimeStamp, "=", text, " (", logForm(minutes), ")");
    detail::finalTimeStampCache.store(minutes);
    return minutes;
}

void storeFinalTimeStamp(std::int32_t minutes)
{
    Preferences().set<std::string>(kFinalTimeStamp, std::to_string(minutes));
    if (minutes >= 0)
        logging::debug("Store ", kFinalTimeStamp, "=", minutes, " (", logForm(minutes), ")");
    else
        logging::debug("Store ", kFinalTimeStamp, "=", minutes);
    // Reached only after the write succeeded, so a failed one leaves the earlier copy in place.
    detail::finalTimeStampCache.store(minutes);
}

}  // namespace nc::grace_period
