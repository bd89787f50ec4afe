/*
 * Builds the text left to right: a day count when there is one, then zero-padded clock figures and
 * one closing unit word.
 */
#include "mfa/time_left_text.h"

#include <cstdio>

#include "runtime/messages.h"

namespace kestrov {
namespace {

constexpr int kDaysWord = 0;     // "days"
constexpr int kDayWord = 1;      // "day"
constexpr int kHoursWord = 2;    // "hours"
constexpr int kMinutesWord = 3;  // "minutes"

std::string twoDigits(int value)
{
    // Two digits are a minimum width; any int fits the buffer.
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

}  // namespace

std::string timeLeftText(const nc::password_expired::TimeLeft& left)
{
    std::string text;
    if (left.days > 0)
        text += std::to_string(left.days) + " " +
                nc::i18n::getMessage(left.days == 1 ? kDayWord : kDaysWord) + " ";
    // Days force the hours in even at zero: 1 day and 5 minutes gives "1 day 00:05 hours".
    const bool withHours = left.days > 0 || left.hours > 0;
    if (withHours) text += twoDigits(left.hours) + ":";
    // Minutes are never negative, so they are always written.
    text += twoDigits(left.minutes) + " ";
    // No singular here: one minute gives "01 minutes".
    text += nc::i18n::getMessage(withHours ? kHoursWord : kMinutesWord);
    return text;
}

}  // namespace kestrov
