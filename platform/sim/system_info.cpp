// The simulated machine's version record and system default locale: state, test controls and the
// answer of the "ntdll" library's RtlGetVersion.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/sim/machine_state.h"
#include "platform/sim/system_info.h"
#include "platform/sim/system_info_state.h"
#include "platform/text.h"
#include "platform/winnls.h"

namespace qvsim::detail {
namespace {

// Keeps one version record and one locale name for the whole process, both behind a single mutex.
// The setters check their argument first and store it whole; the getters return copies, so no
// caller holds a reference into the shared state. The functions giving the system's answers go
// through those getters and convert the UTF-8 texts to UTF-16. A reset puts both values back to
// their defaults.
constexpr const char* kDefaultLocale = "en-US";

struct SystemInfoState {
    std::mutex mutex;  // guards everything below
    OsVersionRecord version;
    std::string locale = kDefaultLocale;
};

SystemInfoState& state()
{
    // Constructed on the first call, so code running during static initialisation can already use
    // it.
    static SystemInfoState info;
    return info;
}

const ResetHook resetSystemInfo([] {
    SystemInfoState& info = state();
    std::lock_guard lock(info.mutex);
    info.version = {};
    info.locale = kDefaultLocale;
});

}  // namespace

NTSTATUS getVersion(PRTL_OSVERSIONINFOW versionInformation)
{
    // Working from a copy keeps the fields of one answer consistent even when a test replaces the
    // record meanwhile, and no lock is held while the caller's memory is written.
    const OsVersionRecord record = osVersionRecord();
    const std::u16string csdVersion = qvplatform::toWide(record.csdVersion);

    versionInformation->dwMajorVersion = record.majorVersion;
    versionInformation->dwMinorVersion = record.minorVersion;
    versionInformation->dwBuildNumber = record.buildNumber;
    versionInformation->dwPlatformId = record.platformId;
    std::fill(std::begin(versionInformation->szCSDVersion),
              std::end(versionInformation->szCSDVersion), u'\0');
    // No length check is needed here: setOsVersionRecord admits at most 127 UTF-16 units, so in
    // the 128-unit array at least one zero from the fill above remains as terminator.
    std::copy(csdVersion.begin(), csdVersion.end(), versionInformation->szCSDVersion);
    // The size field is the caller's input and tells how much memory is behind the pointer. The
    // extended fields lie past the basic structure, so they are written only for the exact
    // extended size.
    if (versionInformation->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* extended = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(versionInformation);
        extended->wServicePackMajor = record.servicePackMajor;
        extended->wServicePackMinor = record.servicePackMinor;
        extended->wSuiteMask = record.suiteMask;
        extended->wProductType = record.productType;
        extended->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

std::u16string systemLocaleName() { return qvplatform::toWide(systemLocale()); }

}  // namespace qvsim::detail

namespace qvsim {

using detail::state;

void setOsVersionRecord(const OsVersionRecord& record)
{
    constexpr std::size_t kLongestCsdVersion = std::size(RTL_OSVERSIONINFOW{}.szCSDVersion) - 1;
    // The limit counts UTF-16 units, not UTF-8 bytes: a character outside the basic plane takes
    // two of the 127. Throwing before the lock leaves the old record in place.
    if (qvplatform::toWide(record.csdVersion).size() > kLongestCsdVersion)
        throw std::invalid_argument("qvsim: a service-pack text has at most 127 characters");
    auto& info = state();
    std::lock_guard lock(info.mutex);
    info.version = record;
}

OsVersionRecord osVersionRecord()
{
    auto& info = state();
    std::lock_guard lock(info.mutex);
    return info.version;
}

void setSystemLocale(const std::string& name)
{
    const std::size_t length = qvplatform::toWide(name).size();
    // The constant, 85, includes the terminator: 84 units pass, 85 throw.
    if (length == 0 || length >= static_cast<std::size_t>(LOCALE_NAME_MAX_LENGTH))
        throw std::invalid_argument("qvsim: a locale name has 1 to 84 characters, not \"" + name +
                                    "\"");
    auto& info = state();
    std::lock_guard lock(info.mutex);
    info.locale = name;
}

std::string systemLocale()
{
    auto& info = state();
    std::lock_guard lock(info.mutex);
    return info.locale;
}

}  // namespace qvsim
