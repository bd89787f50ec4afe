/*
 * Both intervals run on one mechanism: a public function takes the SID and name from the user and
 * hands them, with the key of its stamp, to a shared helper that writes, tests or erases that
 * stamp. The tests take their length in minutes from the environment's configuration and compare
 * it with the uptime passed since the stamp. A test can also write: it erases a stamp that lies
 * ahead of the current uptime. No stamp is cached here, so every test that gets as far as the
 * stamp reads the preferences.
 */
#include "loginflow/intervals/bypass_intervals.h"

#include <cstdint>
#include <limits>
#include <string>

#include "environment/environment.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/sysinfo.h"
#include "storage/preferences.h"
#include "user_records/user/user.h"

namespace nc::Interval {

namespace {

// Two keys under the same owner, so one interval can be renewed or erased while the other runs on.
constexpr const char* kMfaBypassStamp = "last_tick_count";
constexpr const char* kPasswordBypassStamp = "last_password_login_tick";

// The account's stamps are kept with its SID as owner (why: bypass_intervals.h); the qualified
// name only tells the log which account it is.
struct Account {
    explicit Account(const User& user) : owner(user.sid), name(user.GetQualifiedName()) {}
    std::string owner;
    std::string name;
};

// now - last, held at the largest value where a stamp written by something else than this code
// lies so far back that the difference does not fit.
std::int64_t secondsSince(std::int64_t last, std::int64_t now)
{
    std::int64_t difference = 0;
    // A wrapped difference would come out negative and pass as younger than any interval; the
    // largest value makes such a stamp count as expired.
    if (__builtin_sub_overflow(now, last, &difference))
        return std::numeric_limits<std::int64_t>::max();
    return difference;
}

// Without a SID nothing can have been stored for the account: there is nothing to erase.
void DeleteTick(const Account& account, const char* key)
{
    if (account.owner.empty()) return;
    Preferences(account.owner).remove(key);
}

void UpdateTick(const Account& account, const char* key)
{
    // The logon itself goes on: a missing SID costs the account its bypass and a warning, not an
    // error.
    if (account.owner.empty()) {
        logging::warn("No SID known for user '", account.name,
                      "': the login time stamp is not stored");
        return;
    }
    const std::int64_t now = sysinfo::GetUptimeSeconds();
    Preferences(account.owner).set<long long>(key, now);
    logging::debug("save current_timestamp=", now);
}

bool IsWithinValidInterval(const Account& account, std::uint32_t minutes, const char* key)
{
    if (minutes == 0) {
        logging::debug("Interval is disabled by configuration");
        return false;
    }
    const std::string& username = account.name;
    if (account.owner.empty()) {
        logging::debug("No SID known for user '", username, "': no interval applies");
        return false;
    }

    std::int64_t last = 0;
    try {
        last = Preferences(account.owner).get<long long>(key);
    } catch (const KeyValueDBException& e) {
        // Only a missing row means that no logon was recorded. Other failures are thrown on, so
        // the caller can tell a failing database from an absent stamp.
        if (e.getCode() != err::QV_ENOTFOUND) throw;
        logging::debug("No previous login recorded for user '", username, "'");
        return false;
    }

    // Widened before the multiplication: from 71582789 minutes on, the product no longer fits 32
    // bits.
    const std::int64_t interval = std::int64_t{minutes} * 60;
    const std::int64_t now = sysinfo::GetUptimeSeconds();
    const std::int64_t difference = secondsSince(last, now);
    logging::trace("last_uptime=", last, " current_uptime=", now, " difference=", difference,
                   " interval=", interval, " seconds");

    // Uptime starts again at every boot: a stamp ahead of it was written before a restart.
    if (last > now) {
        // This case has to come before the comparison below: with a stamp of 5000 and an uptime of
        // 100 the difference is -4900, which is less than any interval. Erasing the stamp matters
        // as well, because at an uptime of 5100 it would otherwise look 100 seconds old.
        logging::debug("System reboot detected, interval reset for user '", username, "'");
        DeleteTick(account, key);
        return false;
    }
    // The end is exclusive: with 5 minutes configured, a stamp 299 seconds old is within the
    // interval and one 300 seconds old is not.
    if (difference < interval) {
        // Stamp 1000, interval 300 and uptime 1130 leave 170 seconds, logged as 2m 50s.
        const std::int64_t left = last + interval - now;
        logging::debug("User '", username, "' is within interval (", left / 60, "m ", left % 60,
                       "s remaining)");
        return true;
    }
    // Not negative here, since the difference has reached the interval: 425 seconds against 300
    // are logged as 2m 5s ago.
    const std::int64_t ago = difference - interval;
    logging::debug("User '", username, "' interval expired (", ago / 60, "m ", ago % 60, "s ago)");
    return false;
}

}  // namespace

bool IsWithinValidMFABypassInterval(const User& user)
{
    const Account account(user);
    QV_TRACE(logging::DEBUG, "username=", account.name);
    const std::uint32_t minutes = getEnvironment().configuration.mfa_bypass_interval;
    // Tested here as well as in the helper, so that the log says which of the two intervals is
    // switched off.
    if (minutes == 0) {
        logging::debug("Bypass interval validation is disabled by configuration (bypass_interval = 0)");
        return false;
    }
    return IsWithinValidInterval(account, minutes, kMfaBypassStamp);
}

bool IsWithinPasswordBypassInterval(const User& user)
{
    const Account account(user);
    QV_TRACE(logging::DEBUG, "username=", account.name);
    const std::uint32_t minutes = getEnvironment().configuration.password_bypass_interval;
    if (minutes == 0) {
        logging::debug("Password bypass interval validation is disabled by configuration");
        return false;
    }
    return IsWithinValidInterval(account, minutes, kPasswordBypassStamp);
}

// Overwrites an earlier stamp, so the interval runs from the latest call and not from the first.
void UpdateMFABypassInterval(const User& user)
{
    const Account account(user);
    QV_TRACE(logging::DEBUG, "username=", account.name);
    UpdateTick(account, kMfaBypassStamp);
}

void UpdatePasswordLoginInterval(const User& user)
{
    const Account account(user);
    QV_TRACE(logging::DEBUG, "username=", account.name);
    UpdateTick(account, kPasswordBypassStamp);
}

// Until the next update the test finds no row and answers false, however much of the interval was
// left.
void DeleteMFABypassInterval(const User& user)
{
    const Account account(user);
    QV_TRACE(logging::DEBUG, "username=", account.name);
    DeleteTick(account, kMfaBypassStamp);
}

void DeletePasswordLoginInterval(const User& user)
{
    const Account account(user);
    QV_TRACE(logging::DEBUG, "username=", account.name);
    DeleteTick(account, kPasswordBypassStamp);
}

}  // namespace nc::Interval
