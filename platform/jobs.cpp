// Job objects of the stand-in.
#include "platform/jobs.h"

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"

using qvsim::detail::fail;

extern "C" {

HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES, LPCWSTR)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

BOOL SetInformationJobObject(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD)
{
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL AssignProcessToJobObject(HANDLE, HANDLE) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

}  // extern "C"
