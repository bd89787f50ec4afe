// Stand-in for "netapi32", built into the simulated machine's system folder as libnetapi32.so.
// The machine is not joined to Azure AD.
#include "platform/netapi32.h"

extern "C" HRESULT NetGetAadJoinInformation(LPCWSTR tenantId, PDSREG_JOIN_INFO* joinInfo)
{
    (void)tenantId;
    *joinInfo = nullptr;
    return S_OK;
}

extern "C" void NetFreeAadJoinInformation(PDSREG_JOIN_INFO joinInfo)
{
    // No join information is ever handed out, so there is never anything to release.
    (void)joinInfo;
}
