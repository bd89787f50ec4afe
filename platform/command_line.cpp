// CommandLineToArgvW of the stand-in.
#include "platform/kernel32.h"
#include "platform/shell32.h"

extern "C" {

LPWSTR* CommandLineToArgvW(LPCWSTR, int*)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

}  // extern "C"
