// The linked network management functions over the simulated machine's domain membership
// (platform/sim/domain.cpp).
#include "platform/netapi32.h"

#include <cstring>
#include <string>

#include "platform/sim/domain_state.h"
#include "platform/sim/machine.h"
#include "platform/text.h"

namespace {

using qvsim::detail::DomainJoinState;

bool sameTextIgnoringCase(const char* a, const std::string& b)
{
    const std::size_t length = std::strlen(a);
    if (length != b.size()) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool isThisComputer(const char* name) { return name == nullptr || *name == '\0'; }
bool isThisComputer(const WCHAR* name) { return name == nullptr || *name == u'\0'; }

// The domain's one controller, as the locator describes it.
constexpr GUID kDomainGuid = {0x7d3e19a4, 0x52c8, 0x4b1f, {0x9e, 0x06, 0x3a, 0xd5, 0x81, 0x6c, 0x2f, 0xb7}};
constexpr const char* kControllerAddress = "\\\\192.0.2.10";
constexpr const char* kSiteName = "Default-First-Site-Name";

// The controller information and its texts in one buffer for NetApiBufferFree.
PDOMAIN_CONTROLLER_INFOA newControllerInfo(const DomainJoinState& join, bool flatNames)
{
    const std::string texts[] = {flatNames ? "\\\\DC1" : "\\\\dc1." + join.dnsName,
                                 kControllerAddress,
                                 flatNames ? join.name : join.dnsName,
                                 join.dnsName,
                                 kSiteName};
    LPSTR copies[std::size(texts)];
    auto* info = qvsim::detail::newRecordWithTexts<DOMAIN_CONTROLLER_INFOA>(
        qvsim::detail::allocateNetApiBuffer, texts, copies);
    if (info == nullptr) return nullptr;
    info->DomainControllerName = copies[0];
    info->DomainControllerAddress = copies[1];
    info->DomainControllerAddressType = DS_INET_ADDRESS;
    info->DomainGuid = kDomainGuid;
    info->DomainName = copies[2];
    info->DnsForestName = copies[3];
    info->Flags = DS_DS_FLAG | DS_WRITABLE_FLAG;
    info->DcSiteName = copies[4];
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

    const DomainJoinState join = qvsim::detail::domainJoinState();
    const std::u16string name = qvplatform::toWide(join.name);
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
    if (buffer == nullptr) return NERR_Success;
    return qvsim::detail::releaseNetApiBuffer(buffer) ? NERR_Success : ERROR_INVALID_PARAMETER;
}

DWORD DsGetDcNameA(LPCSTR computerName, LPCSTR domainName, GUID* domainGuid, LPCSTR siteName,
                   ULONG flags, PDOMAIN_CONTROLLER_INFOA* info)
{
    (void)domainGuid;
    (void)siteName;
    if (auto error = qvsim::takeFailure("DsGetDcNameA")) return *error;
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    if ((flags & DS_RETURN_DNS_NAME) != 0 && (flags & DS_RETURN_FLAT_NAME) != 0)
        return ERROR_INVALID_FLAGS;
    if (!isThisComputer(computerName)) return ERROR_NOT_SUPPORTED;

    const DomainJoinState join = qvsim::detail::domainJoinState();
    if (join.status != NetSetupDomainName) return ERROR_NO_SUCH_DOMAIN;
    if (domainName != nullptr && !sameTextIgnoringCase(domainName, join.name) &&
        !sameTextIgnoringCase(domainName, join.dnsName))
        return ERROR_NO_SUCH_DOMAIN;

    PDOMAIN_CONTROLLER_INFOA found = newControllerInfo(join, (flags & DS_RETURN_FLAT_NAME) != 0);
    if (found == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *info = found;
    return ERROR_SUCCESS;
}

}  // extern "C"
