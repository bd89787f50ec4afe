// CreateProcessAsUserW and the process handles of the stand-in.
#include "platform/processes.h"

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"

using qvsim::detail::fail;

extern "C" {

BOOL CreateProcessAsUserW(HANDLE, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                          BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL TerminateProcess(HANDLE, UINT) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

BOOL GetExitCodeProcess(HANDLE, LPDWORD) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

DWORD WaitForSingleObject(HANDLE, DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return WAIT_FAILED;
}

}  // extern "C"
