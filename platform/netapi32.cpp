// The linked network management functions over the simulated machine's domain membership
// (platform/sim/domain.cpp).
#include "platform/netapi32.h"

#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/calls.h"
#include "platform/sim/domain_accounts_state.h"
#include "platform/sim/domain_state.h"
#include "platform/sim/machine.h"
#include "platform/text.h"

namespace {

using qvsim::detail::DomainJoinState;

// The functions here serve the local machine; a null or empty name means that one, and their
// callers refuse other names with ERROR_NOT_SUPPORTED.
bool isThisComputer(const char* name) { return name == nullptr || *name == '\0'; }
bool isThisComputer(const WCHAR* name) { return name == nullptr || *name == u'\0'; }

// The domain's one controller, as the locator describes it.
constexpr GUID kDomainGuid = {0x7d3e19a4, 0x52c8, 0x4b1f, {0x9e, 0x06, 0x3a, 0xd5, 0x81, 0x6c, 0x2f, 0xb7}};
constexpr const char* kControllerAddress = "\\\\192.0.2.10";
constexpr const char* kSiteName = "Default-First-Site-Name";

// The controller information and its texts in one buffer for NetApiBufferFree.
PDOMAIN_CONTROLLER_INFOA newControllerInfo(const DomainJoinState& join, bool flatNames)
{
    // The order of these texts is the order of the copies assigned below, so both must change
    // together. For the domain CORP with the DNS name corp.example, the first text is \\DC1 with
    // flat names and \\dc1.corp.example otherwise.
    const std::string texts[] = {flatNames ? "\\\\DC1" : "\\\\dc1." + join.dnsName,
                                 kControllerAddress,
                                 flatNames ? join.name : join.dnsName,
                                 join.dnsName,
                                 kSiteName};
    LPSTR copies[std::size(texts)];
    // One allocation holds the record and its texts, so the caller frees a single pointer and the
    // text pointers must not be freed on their own.
    auto* info = qvsim::detail::newRecordWithTexts<DOMAIN_CONTROLLER_INFOA>(
        qvsim::detail::allocateNetApiBuffer, texts, copies);
    if (info == nullptr) return nullptr;
    info->DomainControllerName = copies[0];
    info->DomainControllerAddress = copies[1];
    info->DomainControllerAddressType = DS_INET_ADDRESS;
    info->DomainGuid = kDomainGuid;
    info->DomainName = copies[2];
    // The forest name stays the DNS name even when flat names were asked for.
    info->DnsForestName = copies[3];
    info->Flags = DS_DS_FLAG | DS_WRITABLE_FLAG;
    info->DcSiteName = copies[4];
    // Both site fields point to the same copy, which is fine because the texts go away together
    // with the record.
    info->ClientSiteName = copies[4];
    return info;
}

}  // namespace

extern "C" {

NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* nameBuffer,
                                     PNETSETUP_JOIN_STATUS bufferType)
{
    if (auto error = qvsim::takeFailure("NetGetJoinInformation")) return *error;
    if (nameBuffer == nullptr || bufferType == nullptr) return ERROR_INVALID_PARAMETER;
    if (!isThisComputer(server)) return ERROR_NOT_SUPPORTED;

    // A local copy of the join state, so the name and the status handed back come from the same
    // reading.
    const DomainJoinState join = qvsim::detail::domainJoinState();
    const std::u16string name = qvplatform::toWide(join.name);
    // The size is in bytes with the terminator: CORP takes 5 units, so 10 bytes. The outputs are
    // written after the allocation has succeeded and stay untouched on failure.
    auto* buffer = static_cast<LPWSTR>(
        qvsim::detail::allocateNetApiBuffer((name.size() + 1) * sizeof(WCHAR)));
    if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *nameBuffer = buffer;
    *bufferType = join.status;
    return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    // Freeing null counts as success; a pointer that releaseNetApiBuffer does not accept is
    // reported as a bad parameter.
    if (buffer == nullptr) return NERR_Success;
    return qvsim::detail::releaseNetApiBuffer(buffer) ? NERR_Success : ERROR_INVALID_PARAMETER;
}

DWORD DsGetDcNameA(LPCSTR computerName, LPCSTR domainName, GUID* domainGuid, LPCSTR siteName,
                   ULONG flags, PDOMAIN_CONTROLLER_INFOA* info)
{
    (void)domainGuid;
    (void)siteName;
    qvsim::NameCall asked{"DsGetDcNameA", {domainName == nullptr ? "" : domainName}};
    asked.flags = flags;
    const qvsim::detail::RecordedCall call(std::move(asked));
    if (auto error = qvsim::takeFailure("DsGetDcNameA")) return *error;
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    // The two flags ask for opposite name styles, so together they are refused. With neither set,
    // the DNS style is used.
    if ((flags & DS_RETURN_DNS_NAME) != 0 && (flags & DS_RETURN_FLAT_NAME) != 0)
        return ERROR_INVALID_FLAGS;
    if (!isThisComputer(computerName)) return ERROR_NOT_SUPPORTED;

    const DomainJoinState join = qvsim::detail::domainJoinState();
    // A machine that is not joined to a domain finds no controller, not even for a domain named
    // explicitly.
    if (join.status != NetSetupDomainName) return ERROR_NO_SUCH_DOMAIN;
    // Without a domain name the search is for the machine's own domain.
    const auto domain = qvsim::detail::findDomain(domainName == nullptr ? join.name : domainName);
    if (!domain) return ERROR_NO_SUCH_DOMAIN;
    if (domain->error != 0) return domain->error;

    // The found domain is wrapped as a join state so that the names come from it and not from the
    // machine's own membership, which may be another domain.
    PDOMAIN_CONTROLLER_INFOA found = newControllerInfo(
        {NetSetupDomainName, domain->flatName, domain->dnsName}, (flags & DS_RETURN_FLAT_NAME) != 0);
    if (found == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *info = found;
    return ERROR_SUCCESS;
}

NET_API_STATUS NetUserGetLocalGroups(LPCWSTR serverName, LPCWSTR userName, DWORD level,
                                     DWORD flags, LPBYTE* buffer, DWORD preferredMaximumLength,
                                     LPDWORD entriesRead, LPDWORD totalEntries)
{
    (void)preferredMaximumLength;
    // Converted ahead of the argument checks because the record of the call needs it; a null user
    // name is recorded as empty and refused below.
    const std::string account = userName == nullptr ? "" : qvplatform::toUtf8(userName);
    qvsim::NameCall asked{"NetUserGetLocalGroups", {account}};
    asked.flags = flags;
    const qvsim::detail::RecordedCall call(std::move(asked));
    if (auto error = qvsim::takeFailure("NetUserGetLocalGroups")) return *error;
    // Level 0 is the one record layout built here, and the mask lets LG_INCLUDE_INDIRECT through
    // while any other flag bit is refused.
    if (userName == nullptr || buffer == nullptr || entriesRead == nullptr ||
        totalEntries == nullptr || level != 0 || (flags & ~LG_INCLUDE_INDIRECT) != 0)
        return ERROR_INVALID_PARAMETER;
    if (!isThisComputer(serverName)) return ERROR_NOT_SUPPORTED;

    const auto groups = qvsim::detail::localGroupsOf(account);
    // No value means the user is unknown; a known user without groups has an empty list and goes
    // on to succeed with 0 entries.
    if (!groups) return NERR_UserNotFound;

    // The records first, then their names, in one buffer.
    std::vector<std::u16string> names;
    // The groups Users and Admins need two records plus 12 and 14 bytes of UTF-16 text,
    // terminators included.
    std::size_t bytes = groups->size() * sizeof(LOCALGROUP_USERS_INFO_0);
    for (const auto& group : *groups) {
        names.push_back(qvplatform::toWide(group));
        bytes += (names.back().size() + 1) * sizeof(WCHAR);
    }
    auto* block = static_cast<std::uint8_t*>(qvsim::detail::allocateNetApiBuffer(bytes));
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* records = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(block);
    // The texts begin right behind the last record, at the offset the size computation reserved
    // for them.
    auto* text = reinterpret_cast<WCHAR*>(block + names.size() * sizeof(LOCALGROUP_USERS_INFO_0));
    for (std::size_t i = 0; i < names.size(); ++i) {
        records[i].lgrui0_name = text;
        std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
        // Steps over the name and its terminator: after Users the next name starts 6 units on.
        text += names[i].size() + 1;
    }
    *buffer = block;
    *entriesRead = static_cast<DWORD>(names.size());
    *totalEntries = static_cast<DWORD>(names.size());
    // The whole list is returned at once whatever length the caller preferred, so the entries read
    // and the total are the same number.
    return NERR_Success;
}

}  // extern "C"
