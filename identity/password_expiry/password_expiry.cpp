#include "identity/password_expiry/password_expiry.h"

#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "directory/domain/domain_join.h"
#include "directory/ldap/ldap_ad.h"
#include "environment/environment.h"
#include "identity/password_expiry/refresh_observer.h"
#include "platform/kernel32.h"
#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"
#include "storage/preferences.h"

namespace nc {

namespace {

constexpr const char* kExpiryKey = "user_password_expiry_time_computed";
constexpr std::int64_t kTicksPerSecond = 10000000;               // 100-nanosecond units
constexpr std::int64_t kEpochDifference = 116444736000000000LL;  // 1601 -> 1970, 100-ns units
constexpr std::int64_t kNeverExpires = std::numeric_limits<std::int64_t>::max();

// The system time in whole seconds since 1970.
std::int64_t now()
{
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    const auto ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (static_cast<std::int64_t>(ticks) - kEpochDifference) / kTicksPerSecond;
}

// A directory FILETIME as seconds since 1970, truncated toward zero. A value so far below 1601
// that the shift to 1970 leaves the 64-bit range carries no usable date: 0.
std::int64_t secondsSince1970(std::int64_t fileTime)
{
    if (fileTime < std::numeric_limits<std::int64_t>::min() + kEpochDifference) return 0;
    return (fileTime - kEpochDifference) / kTicksPerSecond;
}

std::mutex refreshObserverMutex;
std::function<void()> refreshObserver;

void refreshEnded()
{
    std::function<void()> observer;
    {
        std::lock_guard lock(refreshObserverMutex);
        observer = refreshObserver;
    }
    if (observer) observer();
}

// A missing value raises KeyValueDBException 1135.
std::int64_t _get_user_password_expiry_date_from_db(const std::string& owner)
{
    QV_TRACE(logging::DEBUG);
    return Preferences(owner).get<long long>(kExpiryKey);
}

void _store_user_password_expiry_date_from_db(const std::string& owner, std::int64_t value)
{
    QV_TRACE(logging::DEBUG);
    Preferences(owner).set<long long>(kExpiryKey, value);
}

// Reads the directory and keeps its answer. Nothing escapes: a failure is logged, nothing is
// kept (so the next request asks the directory again) and the answer is 0.
std::int64_t get_password_expiry_from_ad_and_store_db(const std::string& upn,
                                                      const std::string& dnsDomain,
                                                      const std::string& owner)
{
    QV_TRACE(logging::DEBUG);
    try {
        const std::int64_t value = password_expired::get_user_password_expiry_date_from_ad(upn, dnsDomain);
        _store_user_password_expiry_date_from_db(owner, value);
        return value;
    } catch (...) {
        logCaughtException("");
        return 0;
    }
}

}  // namespace

std::int64_t secondsUntil(std::int64_t time)
{
    // A time so far in the past that the difference leaves the 64-bit range: the lowest value.
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(time, now(), &seconds)) return std::numeric_limits<std::int64_t>::min();
    return seconds;
}

namespace password_expired {

void detail::setRefreshEndedObserver(std::function<void()> observer)
{
    std::lock_guard lock(refreshObserverMutex);
    refreshObserver = std::move(observer);
}

bool is_feature_enabled()
{
    QV_TRACE(logging::DEBUG);
    return getEnvironment().configuration.password_expiration_alert > 0;
}

std::int64_t get_user_password_expiry_date(const std::string& upn, const std::string& dnsDomain,
                                           const std::string& owner)
{
    bool kept = true;
    std::int64_t value = 0;
    try {
        value = _get_user_password_expiry_date_from_db(owner);
    } catch (const KeyValueDBException& e) {
        if (e.getCode() != err::QV_ENOTFOUND) throw;
        kept = false;
    }

    if (kept && (value == 0 || secondsUntil(value) > 0)) {
        // A usable answer is at hand: give it now and let the directory replace it later.
        logging::debug("Launching background task: ", "get_password_expiry_from_ad_and_store_db");
        startModuleThread([upn, dnsDomain, owner] {
            get_password_expiry_from_ad_and_store_db(upn, dnsDomain, owner);
            refreshEnded();
        }).detach();
        return value;
    }

    logging::warn("Search expiry date from AD");
    return get_password_expiry_from_ad_and_store_db(upn, dnsDomain, owner);
}

std::int64_t get_user_password_expiry_date_from_ad(const std::string& upn,
                                                   const std::string& dnsDomain)
{
    std::string server = domain::GetComputerDomainDnsName();
    if (server.empty()) {
        logging::debug("Using user domain dns to be used to query AD groups");
        server = dnsDomain;
    }

    ad::LdapAD directory(upn, server, getEnvironment().configuration.ldap_timeout);
    directory.connect();
    const std::int64_t value = directory.getUserPasswordExpiredTime();

    if (value == kNeverExpires) {
        logging::xtrace("User ", upn, " password never expires");
        return 0;
    }
    if (value == 0) {
        logging::xtrace("User ", upn, "  must change password at next logon");
        return 0;
    }
    return secondsSince1970(value);
}

TimeLeft get_time_left(std::int64_t expiry)
{
    const std::int64_t seconds = secondsUntil(expiry);
    if (seconds <= 0) return {};
    const auto hours = static_cast<std::int32_t>(seconds / 3600);
    TimeLeft left;
    left.days = hours / 24;
    left.hours = hours % 24;
    left.minutes = static_cast<std::int32_t>((seconds - std::int64_t{hours} * 3600) / 60);
    return left;
}

bool is_in_future(std::int64_t expiry)
{
    return secondsUntil(expiry) > 0;
}

}  // namespace password_expired

}  // namespace nc
