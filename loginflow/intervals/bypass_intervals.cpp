#include "loginflow/intervals/bypass_intervals.h"

#include <cstdint>
#include <limits>

#include "environment/environment.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/sysinfo.h"
#include "storage/preferences.h"

namespace nc::Interval {

namespace {

constexpr const char* kMfaBypassStamp = "last_tick_count";
constexpr const char* kPasswordBypassStamp = "last_password_login_tick";

void requireUserName(const std::string& username, const char* where)
{
    if (username.empty()) throw InvalidArgument(where, "username", err::GENERIC_ERROR);
}

// now - last, held at the largest value where a stamp written by something else than this code
// lies so far back that the difference does not fit.
std::int64_t secondsSince(std::int64_t last, std::int64_t now)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(now, last, &difference))
        return std::numeric_limits<std::int64_t>::max();
    return difference;
}

void DeleteTick(const std::string& username, const char* key)
{
    requireUserName(username, "DeleteTick");
    Preferences(username).remove(key);
}

void UpdateTick(const std::string& username, const char* key)
{
    requireUserName(username, "UpdateTick");
    const std::int64_t now = sysinfo::GetUptimeSeconds();
    Preferences(username).set<long long>(key, now);
    logging::debug("save current_timestamp=", now);
}

bool IsWithinValidInterval(const std::string& username, std::uint32_t minutes, const char* key)
{
    requireUserName(username, "IsWithinValidInterval");
    if (minutes == 0) {
        logging::debug("Interval is disabled by configuration");
        return false;
    }

    std::int64_t last = 0;
    try {
        last = Preferences(username).get<long long>(key);
    } catch (const KeyValueDBException& e) {
        if (e.getCode() != err::QV_ENOTFOUND) throw;
        logging::debug("No previous login recorded for user '", username, "'");
        return false;
    }

    const std::int64_t interval = std::int64_t{minutes} * 60;
    const std::int64_t now = sysinfo::GetUptimeSeconds();
    const std::int64_t difference = secondsSince(last, now);
    logging::trace("last_uptime=", last, " current_uptime=", now, " difference=", difference,
                   " interval=", interval, " seconds");

    // Uptime starts again at every boot: a stamp ahead of it was written before a restart.
    if (last > now) {
        logging::debug("System reboot detected, interval reset for user '", username, "'");
        DeleteTick(username, key);
        return false;
    }
    if (difference < interval) {
        const std::int64_t left = last + interval - now;
        logging::debug("User '", username, "' is within interval (", left / 60, "m ", left % 60,
                       "s remaining)");
        return true;
    }
    const std::int64_t ago = difference - interval;
    logging::debug("User '", username, "' interval expired (", ago / 60, "m ", ago % 60, "s ago)");
    return false;
}

}  // namespace

bool IsWithinValidMFABypassInterval(const std::string& username)
{
    QV_TRACE(logging::DEBUG, "username=", username);
    const std::uint32_t minutes = getEnvironment().configuration.mfa_bypass_interval;
    if (minutes == 0) {
        logging::debug("Bypass interval validation is disabled by configuration (bypass_interval = 0)");
        return false;
    }
    return IsWithinValidInterval(username, minutes, kMfaBypassStamp);
}

bool IsWithinPasswordBypassInterval(const std::string& username)
{
    QV_TRACE(logging::DEBUG, "username=", username);
    const std::uint32_t minutes = getEnvironment().configuration.password_bypass_interval;
    if (minutes == 0) {
        logging::debug("Password bypass interval validation is disabled by configuration");
        return false;
    }
    return IsWithinValidInterval(username, minutes, kPasswordBypassStamp);
}

void UpdateMFABypassInterval(const std::string& username)
{
    QV_TRACE(logging::DEBUG, "username=", username);
    UpdateTick(username, kMfaBypassStamp);
}

void UpdatePasswordLoginInterval(const std::string& username)
{
    QV_TRACE(logging::DEBUG, "username=", username);
    UpdateTick(username, kPasswordBypassStamp);
}

void DeleteMFABypassInterval(const std::string& username)
{
    QV_TRACE(logging::DEBUG, "username=", username);
    DeleteTick(username, kMfaBypassStamp);
}

void DeletePasswordLoginInterval(const std::string& username)
{
    QV_TRACE(logging::DEBUG, "username=", username);
    DeleteTick(username, kPasswordBypassStamp);
}

}  // namespace nc::Interval
