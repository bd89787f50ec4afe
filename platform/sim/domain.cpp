// The simulated machine's name and domain membership: state, test controls and the Azure AD join
// information that the "netapi32" system library hands out.
#include "platform/sim/domain.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "platform/kernel32.h"
#include "platform/sim/domain_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

// The host name's first label, as Windows derives the NetBIOS name from the host name.
std::u16string defaultComputerName()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string name(host, strnlen(host, sizeof host));
    name = name.substr(0, name.find('.'));
    std::u16string wide = qvplatform::toWide(name);
    if (wide.size() > MAX_COMPUTERNAME_LENGTH) wide.resize(MAX_COMPUTERNAME_LENGTH);
    return wide.empty() ? u"LOCALHOST" : upperCase(wide);
}

struct DomainState {
    std::mutex mutex;  // guards everything below
    std::u16string computerName;
    DomainJoinState join;
    std::optional<AzureAdJoin> azureAd;
    // Handed out and not yet released. A reset keeps them: their holders still own them.
    std::set<void*> aadJoinInformation;

    DomainState() { reset(); }
    void reset()  // the caller holds the mutex (or is the constructor)
    {
        computerName = defaultComputerName();
        join = {NetSetupWorkgroupName, "WORKGROUP", ""};
        azureAd.reset();
    }
};

DomainState& state()
{
    static DomainState domain;
    return domain;
}

// NetApi buffers handed out and not yet released. A reset keeps them: their holders still own
// them.
TrackedBlocks& netApiBuffers()
{
    static TrackedBlocks buffers;
    return buffers;
}

const ResetHook resetDomain([] {
    DomainState& domain = state();
    std::lock_guard lock(domain.mutex);
    domain.reset();
});

void setJoin(DomainJoinState join)
{
    DomainState& domain = state();
    std::lock_guard lock(domain.mutex);
    domain.join = std::move(join);
}

void* zeroFilled(std::size_t bytes) { return std::calloc(1, bytes); }

// A join information record and its texts in one block of memory.
DSREG_JOIN_INFO* newJoinInformation(const AzureAdJoin& join)
{
    const std::u16string texts[] = {qvplatform::toWide(join.deviceId),
                                    qvplatform::toWide(join.tenantId),
                                    qvplatform::toWide(join.tenantDisplayName),
                                    qvplatform::toWide(join.joinUserEmail)};
    LPWSTR copies[std::size(texts)];
    auto* info = newRecordWithTexts<DSREG_JOIN_INFO>(zeroFilled, texts, copies);
    if (info == nullptr) return nullptr;
    info->joinType = DSREG_DEVICE_JOIN;
    info->pszDeviceId = copies[0];
    info->pszTenantId = copies[1];
    info->pszTenantDisplayName = copies[2];
    info->pszJoinUserEmail = copies[3];
    return info;
}

}  // namespace

std::u16string computerName()
{
    DomainState& domain = state();
    std::lock_guard lock(domain.mutex);
    return domain.computerName;
}

DomainJoinState domainJoinState()
{
    DomainState& domain = state();
    std::lock_guard lock(domain.mutex);
    return domain.join;
}

void* allocateNetApiBuffer(std::size_t bytes) { return netApiBuffers().allocate(bytes, true); }

bool releaseNetApiBuffer(void* buffer) { return netApiBuffers().release(buffer); }

HRESULT getAadJoinInformation(LPCWSTR tenantId, PDSREG_JOIN_INFO* joinInfo)
{
    if (auto error = takeFailure("NetGetAadJoinInformation")) return static_cast<HRESULT>(*error);
    if (joinInfo == nullptr) return E_INVALIDARG;
    *joinInfo = nullptr;

    DomainState& domain = state();
    std::lock_guard lock(domain.mutex);
    if (!domain.azureAd) return S_OK;
    if (tenantId != nullptr && *tenantId != u'\0' &&
        !sameTextIgnoringCase(tenantId, qvplatform::toWide(domain.azureAd->tenantId)))
        return S_OK;
    DSREG_JOIN_INFO* info = newJoinInformation(*domain.azureAd);
    if (info == nullptr) return E_OUTOFMEMORY;
    domain.aadJoinInformation.insert(info);
    *joinInfo = info;
    return S_OK;
}

void freeAadJoinInformation(PDSREG_JOIN_INFO joinInfo)
{
    if (joinInfo == nullptr) return;
    DomainState& domain = state();
    {
        std::lock_guard lock(domain.mutex);
        // A record this library never handed out (or released already) is left alone.
        if (domain.aadJoinInformation.erase(joinInfo) == 0) return;
    }
    std::free(joinInfo);
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::state;

void setComputerName(const std::string& name)
{
    const std::u16string wide = qvplatform::toWide(name);
    if (wide.empty() || wide.size() > MAX_COMPUTERNAME_LENGTH)
        throw std::invalid_argument("qvsim: a computer name has 1 to 15 characters, not \"" + name +
                                    "\"");
    auto& domain = state();
    std::lock_guard lock(domain.mutex);
    domain.computerName = detail::upperCase(wide);
}

std::string computerName() { return qvplatform::toUtf8(detail::computerName()); }

void setWorkgroup(const std::string& name) { detail::setJoin({NetSetupWorkgroupName, name, ""}); }

void joinDomain(const std::string& flatName, const std::string& dnsName)
{
    if (flatName.empty() || dnsName.empty())
        throw std::invalid_argument("qvsim: a domain needs a flat name and a DNS name");
    detail::setJoin({NetSetupDomainName, flatName, dnsName});
}

void setUnjoined() { detail::setJoin({NetSetupUnjoined, "", ""}); }

void setJoinStatusUnknown() { detail::setJoin({NetSetupUnknownStatus, "", ""}); }

void joinAzureAD(const AzureAdJoin& join)
{
    auto& domain = state();
    std::lock_guard lock(domain.mutex);
    domain.azureAd = join;
}

void leaveAzureAD()
{
    auto& domain = state();
    std::lock_guard lock(domain.mutex);
    domain.azureAd.reset();
}

std::size_t liveNetApiBuffers() { return detail::netApiBuffers().size(); }

std::size_t liveAadJoinInformation()
{
    auto& domain = state();
    std::lock_guard lock(domain.mutex);
    return domain.aadJoinInformation.size();
}

}  // namespace qvsim
