// The operating-system version text: the product name and processor architecture from the
// registry, the version numbers from the kernel's version record.
#include <exception>
#include <memory>

#include "runtime/concat.h"
#include "runtime/dynamic_library.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/nt_library.h"
#include "runtime/registry_key.h"
#include "runtime/sysinfo.h"

namespace sysinfo {
namespace {

constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kContext = "sysinfo::GetOSVersion";

// Windows 11 still reports itself as version 10: a workstation on a build after 22000 is one.
constexpr ULONG kLastWindows10Build = 22000;

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

RTL_OSVERSIONINFOEXW GetOSVersionInfo()
{
    std::shared_ptr<NTLib> ntdll;
    try {
        ntdll = _getNTLib(nc::library::getLibraryRegistry());
    } catch (const nc::library::UnableToLoadLibrarydException&) {
    }
    if (!ntdll)
        throw nc::Exception(nc::err::GENERIC_ERROR, "GetOSVersionInfo",
                            "Unable to load ntdll library ");

    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Its status is not looked at: given the size of the extended record, the call fills it.
    ntdll->RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info));
    return info;
}

std::string GetOSVersion()
{
    const nc::RegistryKey versionKey(kVersionKey);
    std::string productName = versionKey.getString("ProductName");
    if (productName.empty())
        throw nc::Exception(nc::err::GENERIC_ERROR, kContext, "Error product_name is empty");

    std::string version;
    std::string build;
    try {
        const RTL_OSVERSIONINFOEXW info = GetOSVersionInfo();
        if (info.wProductType == VER_NT_WORKSTATION && info.dwMajorVersion == 10 &&
            info.dwBuildNumber > kLastWindows10Build)
            replaceAll(productName, "10", "11");
        version = nc::concat(info.dwMajorVersion, ".", info.dwMinorVersion);
        build = std::to_string(info.dwBuildNumber);
    } catch (const std::exception& e) {
        nc::logging::error("Exception caught when obtaining OS info version: ", e.what());
    } catch (...) {
        nc::logging::error("Unknown exception caught when obtaining OS info version");
    }

    if (version.empty()) {
        const std::uint32_t major = versionKey.getDWORD("CurrentMajorVersionNumber");
        const std::uint32_t minor = versionKey.getDWORD("CurrentMinorVersionNumber");
        version = nc::concat(major, ".", minor);
        if (version.empty())
            throw nc::Exception(nc::err::GENERIC_ERROR, kContext, "Error version is empty");
    }
    if (build.empty()) build = versionKey.getString("CurrentBuildNumber");

    const std::string architecture =
        nc::RegistryKey(kEnvironmentKey).getString("PROCESSOR_ARCHITECTURE");
    if (architecture.empty())
        throw nc::Exception(nc::err::GENERIC_ERROR, kContext, "Error processor_arch is empty!");
    const char* architectureText = architecture == "AMD64" ? "x64" : "x86";

    return nc::concat(productName, " ", architectureText, " ", version, ".", build);
}

std::string GetCachedOSVersion()
{
    // A throwing first computation leaves the text uninitialised; the next call tries again.
    static const std::string cached = GetOSVersion();
    return cached;
}

}  // namespace sysinfo
