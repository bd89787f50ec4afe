/*
 * Compares the user SID in the process token with a LocalSystem SID built for the purpose. The
 * token handle and that SID have owners that free them on every return.
 */
#include "provider/local_system.h"

#include <memory>

#include "platform/advapi32.h"
#include "platform/kernel32.h"

namespace {

// A TOKEN_USER followed by the largest SID there can be.
constexpr DWORD kTokenUserBufferSize = 84;
// On a 64-bit build TOKEN_USER takes 16 bytes and the largest SID 68, which makes 84.
static_assert(kTokenUserBufferSize == sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

struct SidFreer {
    void operator()(PSID sid) const { FreeSid(sid); }
};

}  // namespace

bool IsRunningAsLocalSystem()
{
    HANDLE tokenHandle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tokenHandle)) return false;
    const std::unique_ptr<void, HandleCloser> token(tokenHandle);

    // Aligned because it is read as a TOKEN_USER, whose Sid pointer leads to the SID bytes stored
    // behind it in this same buffer.
    alignas(TOKEN_USER) BYTE buffer[kTokenUserBufferSize] = {};
    DWORD length = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &length)) return false;

    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID systemSid = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &systemSid))
        return false;
    const std::unique_ptr<void, SidFreer> system(systemSid);
    return EqualSid(reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid, system.get()) != FALSE;
}
