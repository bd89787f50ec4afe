// The registry routines of the Windows utilities.
#include <exception>
#include <optional>

#include "machine/windows/utilities.h"
#include "runtime/caught_exception.h"
#include "runtime/log.h"
#include "runtime/registry_key.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"

namespace kestrov::util {
namespace {

constexpr const char* kCredentialProvidersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers";
constexpr const char* kPlapProvidersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\PLAP Providers";
constexpr const char* kLogonCacheKey = "SOFTWARE\\Microsoft\\IdentityStore\\LogonCache";
constexpr const char* kSystemPoliciesKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Every provider of the first key, then those of the second that the first does not name.
std::map<std::string, std::string> readProviderNames()
{
    std::map<std::string, std::string> names = GetCredentialProvidersMapByRegistryPath(
        kCredentialProvidersKey);
    names.merge(GetCredentialProvidersMapByRegistryPath(kPlapProvidersKey));
    return names;
}

// The value "IdentityName" of one logon-cache key, or nothing after a DEBUG line.
std::optional<std::string> cachedIdentityName(const std::string& keyPath)
{
    // The catch turns a failed read into an empty result, so the search in
    // GetUserAzureUPNFromRegistry can go on to the next place.
    try {
        return nc::RegistryKey(keyPath).getString("IdentityName");
    } catch (const std::exception&) {
        nc::logging::debug("User sid from key ", keyPath, " not found");
        return std::nullopt;
    }
}

}  // namespace

// Lists the subkeys first and then opens each on its own. The two try blocks keep the failures
// apart: a failed listing ends the routine with an empty map, while a failed provider costs only
// its own entry.
std::map<std::string, std::string> GetCredentialProvidersMapByRegistryPath(
    const std::string& registryPath)
{
    QV_TRACE(nc::logging::DEBUG, "registry_path=", registryPath);
    std::map<std::string, std::string> providers;
    std::vector<std::string> subKeys;
    try {
        subKeys = nc::RegistryKey(registryPath).getSubKeys();
    } catch (const std::exception& e) {
        nc::logging::error("Could not get credentials providers. Error: ", e.what());
        return providers;
    }
    for (const std::string& subKey : subKeys) {
        try {
            std::string name = nc::RegistryKey(registryPath + "\\" + subKey).getDefaultString();
            // The subkey is lower-cased to match the text of GuidToString, by which
            // GetCredentialProviderName searches; a key kept as "{AB...}" would not be found.
            providers.emplace(nc::strings::toLowerAscii(subKey), std::move(name));
        } catch (const std::exception& e) {
            nc::logging::error("Could not get the name of the credential provider with GUID ",
                               subKey, ". Error: ", e.what());
        }
    }
    return providers;
}

std::string GetCredentialProviderName(REFCLSID clsid)
{
    // The static is initialised once, on the first call, even with several threads calling. A
    // provider registered later is not seen, and names missing because a key could not be read
    // stay missing for the process.
    static const std::map<std::string, std::string> names = readProviderNames();
    // The names are keyed by lower-case GUID text, which GuidToString writes.
    const auto it = names.find(GuidToString(clsid));
    return it == names.end() ? "Unknown name" : it->second;
}

std::string GetUserAzureUPNFromRegistry(const std::string& sid, const std::string& samName)
{
    QV_TRACE(nc::logging::DEBUG);
    // With nothing to look for, the answer comes before the cache is opened, so this case cannot
    // raise the listing's exception.
    if (sid.empty() && samName.empty()) return {};
    // Within one cache the SID is tried before the SAM name, and the first hit ends the search.
    // The order of the caches therefore counts more than the kind of key: a SAM-name hit in the
    // first cache wins over a SID hit in the second.
    for (const std::string& cache : nc::RegistryKey(kLogonCacheKey).getSubKeys()) {
        const std::string cachePath = std::string(kLogonCacheKey) + "\\" + cache;
        // An empty SID would leave a path ending in "\Sid2Name\", which names no user; the SAM
        // name is guarded for the same reason.
        if (!sid.empty())
            if (auto name = cachedIdentityName(cachePath + "\\Sid2Name\\" + sid)) return *name;
        if (!samName.empty())
            if (auto name = cachedIdentityName(cachePath + "\\SAM_Name\\" + samName))
                return *name;
    }
    return {};
}

bool IsDontDisplayLastUserNameEnabled()
{
    try {
        // Any non-zero value counts as enabled, and whatever is thrown while reading counts as
        // disabled.
        return nc::RegistryKey(kSystemPoliciesKey).getDWORD("DontDisplayLastUserName") != 0;
    } catch (...) {
        nc::logCaughtException("");
        return false;
    }
}

}  // namespace kestrov::util
