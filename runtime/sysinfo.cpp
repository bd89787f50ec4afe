// Computer name, uptime, last logged-on user, system locale, time zone and the product text.
#include "runtime/sysinfo.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>

#include "platform/kernel32.h"
#include "platform/winnls.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/registry_key.h"
#include "runtime/text_conversion.h"

namespace sysinfo {
namespace {

constexpr const char* kLogonUIKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";

// Serialises the refresh of the C runtime's time-zone settings with the read of its offset.
std::mutex timeZoneMutex;

// The C runtime's standard-time offset in seconds to add to local time to get UTC, read after
// refreshing its time-zone settings from the TZ environment.
long long timeZoneBias()
{
    std::lock_guard lock(timeZoneMutex);
    tzset();
    return timezone;
}

// The current system time (UTC) as the C runtime's time.
std::time_t currentTime()
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::tm utc{};
    utc.tm_year = now.wYear - 1900;
    utc.tm_mon = now.wMonth - 1;
    utc.tm_mday = now.wDay;
    utc.tm_hour = now.wHour;
    utc.tm_min = now.wMinute;
    utc.tm_sec = now.wSecond;
    return timegm(&utc);
}

struct ProductText {
    std::mutex mutex;
    std::string text;
};

ProductText& productText()
{
    static ProductText product;
    return product;
}

}  // namespace

std::string GetLocalComputerName()
{
    std::array<char, MAX_COMPUTERNAME_LENGTH + 1> buffer{};
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetComputerNameA(buffer.data(), &size))
        throw nc::Exception(4096 + static_cast<std::int32_t>(GetLastError()),
                            "sysinfo::GetLocalComputerName", "Error calling GetComputerNameA");
    return std::string(buffer.data(), std::min<std::size_t>(size, buffer.size()));
}

std::int64_t GetUptimeSeconds()
{
    const ULONGLONG seconds = GetTickCount64() / 1000;
    constexpr auto kLargest = static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(seconds, kLargest));
}

std::string GetLastLoggedOnUser()
{
    try {
        return nc::RegistryKey(kLogonUIKey).getString("LastLoggedOnUser");
    } catch (...) {
        return {};
    }
}

std::string GetLocaleName()
{
    try {
        std::array<WCHAR, LOCALE_NAME_MAX_LENGTH> buffer{};
        const int count = GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_SNAME, buffer.data(),
                                          static_cast<int>(buffer.size()));
        if (count <= 0) return {};
        // The count includes the terminator; the text ends at its first NUL in any case.
        std::size_t length = std::min(static_cast<std::size_t>(count), buffer.size());
        length = std::min(length, std::u16string_view(buffer.data(), length).find(u'\0'));
        return nc::wideToUtf8(buffer.data(), static_cast<std::int32_t>(length));
    } catch (...) {
        return {};
    }
}

std::string GetTimeZoneText()
{
    const long long bias = timeZoneBias();
    long long minutes = bias / 60;
    if (minutes < 0) minutes = -minutes;

    std::array<char, 2048> buffer{};
    const int written = std::snprintf(buffer.data(), buffer.size(), "(UTC%c%02lld:%02lld)",
                                      bias <= 0 ? '+' : '-', minutes / 60, minutes % 60);
    if (written > 0 && static_cast<std::size_t>(written) < buffer.size()) {
        const std::time_t now = currentTime();
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(buffer.data() + written, buffer.size() - static_cast<std::size_t>(written),
                      " %Z", &local);
    }
    return buffer.data();
}

void SetProductName(const std::string& productName)
{
    ProductText& product = productText();
    std::lock_guard lock(product.mutex);
    product.text = productName;
}

std::string GetProductName()
{
    ProductText& product = productText();
    std::lock_guard lock(product.mutex);
    return product.text;
}

}  // namespace sysinfo
