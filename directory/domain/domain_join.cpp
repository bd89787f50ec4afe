/*
 * Finds out how this computer is joined to a domain and translates domain names between their flat
 * and DNS forms. Join questions go to the network management functions, with the Azure AD part
 * called through a library object that may fail to load. A translation asks the registered cache
 * first, then the domain controller locator, and writes the locator's answer back to the cache.
 * The cache registration is shared between threads under its own mutex, and the join type is kept
 * once it has been computed.
 */
#include "directory/domain/domain_join.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "directory/domain/netapi32_library.h"
#include "platform/kernel32.h"
#include "platform/netapi32.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/registry_key.h"
#include "runtime/strings.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"

namespace nc::domain {
namespace {

constexpr const char* kGroupPolicyHistoryKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\History";

// A buffer the network management functions hand out, released with NetApiBufferFree.
template <typename T>
class NetApiBuffer {
public:
    NetApiBuffer() = default;
    ~NetApiBuffer()
    {
        if (buffer_ != nullptr) NetApiBufferFree(buffer_);
    }
    // A copy would free the same buffer a second time.
    NetApiBuffer(const NetApiBuffer&) = delete;
    NetApiBuffer& operator=(const NetApiBuffer&) = delete;

    // Meant for one call per object: a second call would overwrite the pointer, and the first
    // buffer would never be freed.
    T** out() noexcept { return &buffer_; }
    const T* get() const noexcept { return buffer_; }

private:
    T* buffer_ = nullptr;
};

// What NetGetJoinInformation says of this computer.
struct JoinInformation {
    NET_API_STATUS result = NERR_Success;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    std::string name;  // the workgroup or the domain's flat name
};

// The status and name mean something only when `result` is NERR_Success, so callers test that
// first.
JoinInformation readJoinInformation()
{
    JoinInformation join;
    NetApiBuffer<WCHAR> name;
    join.result = NetGetJoinInformation(nullptr, name.out(), &join.status);
    if (join.result == NERR_Success && name.get() != nullptr) {
        // The view ends at the terminating null. The text is converted into a string of its own
        // before the buffer is freed on return.
        const std::u16string_view text(name.get());
        join.name = wideToUtf8(text.data(), static_cast<std::int32_t>(text.size()));
    }
    return join;
}

DomainJoinType computeDomainJoinType()
{
    const bool azure = isAzureADJoined();
    const bool domain = IsComputerDomainJoined();
    // A computer can be joined both ways at once, so this case is tested first; either of the
    // single tests below would hold for it too.
    if (azure && domain) return kHybrid;
    if (azure) return kAzure;
    if (domain) return kActiveDirectory;
    return kNotJoined;
}

struct CacheRegistration {
    std::mutex mutex;
    std::shared_ptr<DomainInfoCache> cache;
};

// Built on first use, so it is ready even for a caller that runs during static initialization.
CacheRegistration& cacheRegistration()
{
    static CacheRegistration registration;
    return registration;
}

// Hands out a shared copy so that the mutex is not held while the cache works. The copy also keeps
// the cache alive if another thread replaces it in the meantime.
std::shared_ptr<DomainInfoCache> registeredCache()
{
    CacheRegistration& registration = cacheRegistration();
    std::lock_guard lock(registration.mutex);
    return registration.cache;
}

// The other form of the domain name `name`; `direction` is DS_RETURN_DNS_NAME (from the flat
// name) or DS_RETURN_FLAT_NAME (from the DNS name).
std::string TranslateDomainName(const std::string& name, ULONG direction)
{
    // Checked before the cache answers: whether the locator is asked depends on what the cache
    // holds, so a caller holding a tile lock is wrong on every call.
    checkNoTileLockHeld("domain controller lookup");
    const bool toDns = direction == DS_RETURN_DNS_NAME;
    const std::shared_ptr<DomainInfoCache> cache = registeredCache();
    if (cache) {
        // Whatever the cache returns is final, an empty string included; only an exception moves
        // on to the network.
        try {
            return toDns ? cache->GetDnsName(name) : cache->GetFlatName(name);
        } catch (...) {
            // Not cached, or the cache failed: the network answers instead.
        }
    }
    logging::debug("Unable to get domain info from db, trying to get it from network");

    std::string answer;
    {
        NetApiBuffer<DOMAIN_CONTROLLER_INFOA> controller;
        // The direction flag decides the form in which DomainName comes back: "CORP" asked with
        // DS_RETURN_DNS_NAME may give "corp.example".
        const DWORD result =
            DsGetDcNameA(nullptr, name.c_str(), nullptr, nullptr,
                         direction | DS_DIRECTORY_SERVICE_REQUIRED | DS_BACKGROUND_ONLY,
                         controller.out());
        // Returns before the cache is written, so a failed lookup is not remembered and the next
        // call asks again.
        if (result != ERROR_SUCCESS) {
            logging::debug("Error ", result, " getting dns domain name '", name, "' from network");
            return {};
        }
        // Copied into a string because the controller record is freed at the end of this block.
        if (controller.get() != nullptr && controller.get()->DomainName != nullptr)
            answer = controller.get()->DomainName;
    }

    if (cache) {
        // The cache takes the flat name first and the DNS name second, so the name asked about
        // changes place with the direction. A failed write is only logged, since the answer itself
        // is already known.
        try {
            if (toDns)
                cache->SetDomainInfo(name, answer);
            else
                cache->SetDomainInfo(answer, name);
        } catch (...) {
            logging::warn("Unable to update domain info on db");
        }
    }
    return answer;
}

}  // namespace

DomainException::DomainException(std::int32_t code, const std::string& text)
    : Exception(code, "Domain", text)
{
}

// The first call computes the type and later ones return the same value, so a join made while the
// process runs is not noticed. Threads arriving during the first computation wait for it.
DomainJoinType GetDomainJoinType()
{
    // A computation that throws leaves the value unset, so the next call computes it again.
    static const DomainJoinType type = computeDomainJoinType();
    return type;
}

std::string GetDomainJoinTypeName(DomainJoinType type)
{
    switch (type) {
    case kAzure: return "Azure";
    case kActiveDirectory: return "Active Directory";
    case kHybrid: return "Hybrid";
    case kNotJoined: return "Not Joined";
    }
    // Reached only for a value outside the four cases above.
    throw Exception(err::GENERIC_ERROR, "Domain", "Invalid domain join type ");
}

bool isAzureADJoined()
{
    std::shared_ptr<NetApi32Lib> netapi32;
    try {
        netapi32 = getNetApi32Lib(library::getLibraryRegistry());
    } catch (const library::UnableToLoadLibrarydException&) {
        logging::error("netapi32 library is not loaded properly. Assuming no AzureAD environment.");
        return false;
    }
    // Joined exactly when a record comes back, whatever the status says.
    PDSREG_JOIN_INFO joinInfo = nullptr;
    netapi32->NetGetAadJoinInformation(nullptr, &joinInfo);
    if (joinInfo == nullptr) return false;
    // The record goes back through the same library that allocated it. Only its presence mattered,
    // so nothing is read from it.
    netapi32->NetFreeAadJoinInformation(joinInfo);
    return true;
}

// A workgroup, an unknown status and a failed query all count as not joined.
bool IsComputerDomainJoined()
{
    const JoinInformation join = readJoinInformation();
    return join.result == NERR_Success && join.status == NetSetupDomainName;
}

bool GetComputerNetbiosName(std::string& name)
{
    // Emptied before the read, so a caller that ignores the result never sees an old name.
    name.clear();
    // Room for the longest NetBIOS name and its null. On success `size` is the length without the
    // null, 3 for "PC1".
    WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = std::size(buffer);
    if (!GetComputerNameW(buffer, &size)) return false;
    const DWORD length = std::min<DWORD>(size, MAX_COMPUTERNAME_LENGTH);
    name = wideToUtf8(buffer, static_cast<std::int32_t>(length));
    return true;
}

// In a workgroup the computer's own name takes the place of a domain: PC1 in WORKGROUP gives
// "pc1", not "workgroup". A failed query or any other join status gives an empty string.
std::string GetComputerDomainFlatName()
{
    const JoinInformation join = readJoinInformation();
    if (join.result != NERR_Success) return {};
    std::string name;
    if (join.status == NetSetupDomainName)
        name = join.name;
    else if (join.status == NetSetupWorkgroupName)
        GetComputerNetbiosName(name);
    name = strings::toLowerAscii(std::move(name));
    logging::debug("looked up computer domain: '", name, "'");
    return name;
}

std::string GetComputerDomainDnsName()
{
    std::string name = GetDnsNameFromFlatName(GetComputerDomainFlatName());
    // The registry is the fallback, read only when neither the cache nor the locator gave a name.
    if (name.empty()) name = GetMachineDomainFromRegistry();
    return name;
}

// A missing key or value is an ordinary outcome and gives an empty string.
std::string GetMachineDomainFromRegistry()
{
    try {
        return RegistryKey(kGroupPolicyHistoryKey).getString("MachineDomain");
    } catch (const std::exception&) {
        logging::debug("Computer domain dns name not found on registry");
        return {};
    }
}

std::string GetDnsNameFromFlatName(const std::string& flatName)
{
    return TranslateDomainName(flatName, DS_RETURN_DNS_NAME);
}

std::string GetFlatNameFromDnsName(const std::string& dnsName)
{
    return TranslateDomainName(dnsName, DS_RETURN_FLAT_NAME);
}

// Returns the cache registered before, so the caller can put it back later. Null removes the
// registration, and translations then go straight to the locator. Lookups already under way finish
// with the cache they took.
std::shared_ptr<DomainInfoCache> setDomainInfoCache(std::shared_ptr<DomainInfoCache> cache)
{
    CacheRegistration& registration = cacheRegistration();
    std::lock_guard lock(registration.mutex);
    return std::exchange(registration.cache, std::move(cache));
}

}  // namespace nc::domain
