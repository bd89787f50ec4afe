/*
 * Works out the state of the grace period from the configured days and the stored final minute,
 * both read again on every call. The yes/no tests that run during a logon turn failures into
 * false, while the remaining-time functions let them through. Finishing writes a negative stamp,
 * after which both of those tests answer false although the configuration still grants a period.
 */
#include "loginflow/grace_period_state/grace_period_state.h"

#include <cstdio>

#include "environment/environment.h"
#include "grace_period/grace_period.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"

namespace nc::grace_period {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;

// Message ids of the words of the remaining-time text.
constexpr std::int32_t kDaysWord = 0;
constexpr std::int32_t kDayWord = 1;
constexpr std::int32_t kHoursWord = 2;
constexpr std::int32_t kMinutesWord = 3;

std::string twoDigits(std::int64_t value)
{
    // The longest 64-bit value takes 20 characters with its sign, so the text and its terminator
    // fit.
    char text[24];
    std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(value));
    return text;
}

void requireEnabled()
{
    if (!isGracePeriodEnabled()) throw GracePeriodException("Grace period needs to be enable.");
}

}  // namespace

bool isGracePeriodEnabled()
{
    return getEnvironment().configuration.grace_period > 0;
}

bool isGracePeriodActive() noexcept
{
    try {
        // The configuration is tested first: without a period no stamp is read, and remainingTime
        // would throw.
        return isGracePeriodEnabled() && finalTimeStamp() >= 0 && remainingTime() > 0;
    } catch (...) {
        // No stored time stamp, an unreadable one or a failing database: no grace period.
        return false;
    }
}

std::int32_t remainingTime()
{
    QV_TRACE(logging::DEBUG);
    requireEnabled();
    return static_cast<std::int32_t>(finalTimeStamp() - currentMinute());
}

std::string remainingTimeText()
{
    requireEnabled();
    const std::int64_t left = finalTimeStamp() - currentMinute();
    // For 3065 minutes left: 3065 % 60 = 5 minutes, 3065 / 1440 = 2 days, and 51 whole hours less
    // 48 leave 3.
    const std::int64_t minutes = left > 0 ? left % 60 : 0;
    const std::int64_t days = left > 0 ? left / kMinutesPerDay : 0;
    const std::int64_t hours = left > 0 ? left / 60 - days * 24 : 0;

    std::string text;
    if (days > 0)
        text += std::to_string(days) + " " + i18n::getMessage(days == 1 ? kDayWord : kDaysWord) + " ";
    // Hours are written even at zero once there are days: 1447 minutes left give "1 day 00:07
    // hours".
    if (days > 0 || hours > 0) text += twoDigits(hours) + ":";
    text += twoDigits(minutes) + " ";
    text += i18n::getMessage(days > 0 || hours > 0 ? kHoursWord : kMinutesWord);
    return text;
}

bool needToFinishGracePeriod(bool skipGraceValidation) noexcept
{
    try {
        QV_TRACE(logging::DEBUG);
        // The finished mark has to be ruled out here: its remaining time is negative too, so an
        // ended period would look run out and be ended again at later logons.
        if (getEnvironment().configuration.grace_period < 1 || finalTimeStamp() < 0) return false;
        // A period that runs on ends only when the user chose the second factor anyway.
        return remainingTime() <= 0 || skipGraceValidation;
    } catch (...) {
        return false;
    }
}

void finishGracePeriod()
{
    QV_TRACE(logging::DEBUG);
    // Stored before the flag is cleared, so a failing write leaves the flag as it was.
    storeFinalTimeStamp(-1);
    getEnvironment().gracePeriodPasswordOnly.store(false);
}

}  // namespace nc::grace_period
