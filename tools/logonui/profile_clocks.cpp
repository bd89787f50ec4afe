/*
 * Turns the clock settings of a profile into optional values, times as 100-ns ticks and a rate as
 * a plain factor, and hands the ones present to the simulated machine. parseClocks checks the
 * member names first, then reads a time given as UTC text or as seconds, and takes an offset only
 * if no fixed time was read before it. A bad value ends in a ProfileError, so applyClocks, which
 * works on the finished result, checks no ranges itself.
 */
#include "tools/logonui/profile_clocks.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim/machine.h"

namespace qvlogonui {
namespace {

using json = nlohmann::json;

constexpr double kTicksPerSecond = 10'000'000;
// Offsets and times beyond a few centuries mean a mistake, and would not fit the clock.
constexpr double kLargestSeconds = 400.0 * 366 * 86400;

[[noreturn]] void refuse(const std::string& member, const std::string& why)
{
    throw ProfileError("profile member \"clocks." + member + "\": " + why);
}

// Seconds as 100-ns ticks.
std::int64_t ticks(double seconds) { return std::llround(seconds * kTicksPerSecond); }

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as seconds since 1970.
std::optional<double> utcSeconds(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // %n is not counted in the result, so six fields give 6, and `used` must show that exactly 19
    // characters were read. "2024-1-5T00:00:00Z" fills all six fields too, but stops at 17 and is
    // refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &used) != 6 ||
        used != 19)
        return std::nullopt;
    double fraction = 0;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        // For ".25Z" `at` is 19 and `digits` 22, so stod gets "0.25". A point with no digit after
        // it, or digits that run to the end without a "Z", are refused.
        const std::size_t digits = text.find_first_not_of("0123456789", at + 1);
        if (digits == at + 1 || digits == std::string::npos) return std::nullopt;
        fraction = std::stod(std::string("0").append(text, at, digits - at));
        at = digits;
    }
    if (text.substr(at) != "Z") return std::nullopt;
    // A leap second (60) is refused. Day 31 passes here for every month; the conversion back below
    // tests the month's real length.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    const time_t seconds = timegm(&utc);
    // timegm rolls 31 February over into March: such a date is refused.
    std::tm back{};
    gmtime_r(&seconds, &back);
    if (back.tm_mday != day || back.tm_mon != month - 1) return std::nullopt;
    return static_cast<double>(seconds) + fraction;
}

double seconds(const json& value, const std::string& member, double lowest)
{
    // get<double>() throws the library's own error on a non-number, so the type is tested first.
    // NaN would pass both range comparisons, hence isfinite.
    if (!value.is_number() || !std::isfinite(value.get<double>()) ||
        value.get<double>() < lowest || value.get<double>() > kLargestSeconds)
        refuse(member, "a number of seconds is expected, at most " +
                           std::to_string(static_cast<long long>(kLargestSeconds)) +
                           (lowest < 0 ? " either way" : ""));
    return value.get<double>();
}

}  // namespace

ProfileClocks parseClocks(const json& value)
{
    if (!value.is_object()) throw ProfileError("profile member \"clocks\": an object is expected");
    const std::set<std::string> known = {"system_time", "system_time_offset", "monotonic_rate"};
    for (const auto& [name, member] : value.items())
        if (known.count(name) == 0) refuse(name, "unknown member");

    ProfileClocks clocks;
    if (const auto time = value.find("system_time"); time != value.end()) {
        if (time->is_string()) {
            const auto parsed = utcSeconds(time->get<std::string>());
            if (!parsed)
                refuse("system_time", "a UTC time \"YYYY-MM-DDTHH:MM:SSZ\" is expected, not \"" +
                                          time->get<std::string>() + "\"");
            clocks.systemTime = ticks(*parsed);
        } else {
            clocks.systemTime = ticks(seconds(*time, "system_time", 0));
        }
    }
    if (const auto offset = value.find("system_time_offset"); offset != value.end()) {
        // Relies on system_time having been read above. A held time of 0 counts too, as the
        // optional is then set.
        if (clocks.systemTime)
            refuse("system_time_offset", "the system time is either held or offset, not both");
        clocks.systemTimeOffset = ticks(seconds(*offset, "system_time_offset", -kLargestSeconds));
    }
    if (const auto rate = value.find("monotonic_rate"); rate != value.end()) {
        if (!rate->is_number() || !std::isfinite(rate->get<double>()) ||
            rate->get<double>() < 0.001 || rate->get<double>() > 1'000'000)
            refuse("monotonic_rate", "a number from 0.001 to 1000000 is expected");
        clocks.monotonicRate = rate->get<double>();
    }
    return clocks;
}

void applyClocks(const ProfileClocks& clocks)
{
    if (clocks.systemTime) qvsim::setSystemTime(*clocks.systemTime);
    // For parsed clocks at most one of held time and offset is set. The offset is in ticks and may
    // be negative: -3600 seconds arrive as -36000000000.
    if (clocks.systemTimeOffset) {
        qvsim::useRealSystemTime();
        qvsim::advanceSystemTime(*clocks.systemTimeOffset);
    }
    if (clocks.monotonicRate) qvsim::setMonotonicClockRate(*clocks.monotonicRate);
}

}  // namespace qvlogonui
