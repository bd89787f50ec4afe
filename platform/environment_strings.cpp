// ExpandEnvironmentStringsW of the stand-in.
#include "platform/environment_strings.h"

#include "platform/kernel32.h"

extern "C" {

DWORD ExpandEnvironmentStringsW(LPCWSTR, LPWSTR, DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

}  // extern "C"
