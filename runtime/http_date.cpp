#include "runtime/http_date.h"

#include <cstdio>

#include "platform/kernel32.h"
#include "runtime/error_codes.h"

namespace nc {
namespace {

constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by the month number; there is no month 0.
constexpr const char* MONTH_NAMES[] = {nullptr, "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul",   "Aug", "Sep", "Oct", "Nov", "Dec"};

// Day of the month, year, hour, minute, second, millisecond. The dashes at 0..2 and 8..10 are
// replaced by the names of the day and the month.
constexpr char TEMPLATE[] = "---, %02d --- %d %d:%02d:%02d.%03d GMT";
constexpr std::size_t DAY_NAME_AT = 0;
constexpr std::size_t MONTH_NAME_AT = 8;
constexpr std::size_t NAME_LENGTH = 3;

}  // namespace

std::int32_t getHttpDate(std::string* output)
{
    if (output == nullptr) return err::QV_EINVAL;
    output->clear();

    SYSTEMTIME now{};
    GetSystemTime(&now);

    char text[35] = {};
    const int printed = std::snprintf(text, sizeof(text), TEMPLATE, now.wDay, now.wYear,
                                      now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    if (printed <= 0) return err::QV_EFAIL;

    if (now.wDayOfWeek >= std::size(DAY_NAMES) || now.wMonth < 1 ||
        now.wMonth >= std::size(MONTH_NAMES))
        return err::QV_EOUTOFRANGE;

    *output = text;
    output->replace(DAY_NAME_AT, NAME_LENGTH, DAY_NAMES[now.wDayOfWeek]);
    output->replace(MONTH_NAME_AT, NAME_LENGTH, MONTH_NAMES[now.wMonth]);
    return err::SUCCESS;
}

}  // namespace nc
