// Stand-in for "netapi32", built into the simulated machine's system folder as libnetapi32.so.
// It reports the machine's Azure AD join (platform/sim/domain.h); its references to the machine
// resolve when it is loaded, against the libqvplatform.so that the process has loaded already.
#include "platform/netapi32.h"
#include "platform/sim/domain_state.h"

extern "C" HRESULT NetGetAadJoinInformation(LPCWSTR tenantId, PDSREG_JOIN_INFO* joinInfo)
{
    return qvsim::detail::getAadJoinInformation(tenantId, joinInfo);
}

extern "C" void NetFreeAadJoinInformation(PDSREG_JOIN_INFO joinInfo)
{
    qvsim::detail::freeAadJoinInformation(joinInfo);
}
