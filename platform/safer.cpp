// SAFER levels and restricted tokens of the stand-in.
#include "platform/safer.h"

#include "platform/advapi32.h"
#include "platform/sim/machine_state.h"

using qvsim::detail::fail;

extern "C" {

BOOL SaferCreateLevel(DWORD, DWORD, DWORD, SAFER_LEVEL_HANDLE*, LPVOID)
{
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL SaferComputeTokenFromLevel(SAFER_LEVEL_HANDLE, HANDLE, PHANDLE, DWORD, LPVOID)
{
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL SaferCloseLevel(SAFER_LEVEL_HANDLE) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

BOOL SetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD)
{
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // extern "C"
