/*
 * Plays both directions of the credential exchange: it packs a name and password into one block,
 * and unpacks a returned block to try it as a logon. Both directions call the Win32 function
 * twice, first with null buffers to learn the sizes, then with buffers of those sizes. Each text
 * or block that may hold the password lives in a type that wipes it on destruction, so the early
 * returns and throws wipe it too.
 */
#include "tools/logonui/credui_caller.h"

#include <string>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/text.h"
#include "platform/wincred.h"

namespace qvlogonui {
namespace {

// A UTF-16 buffer of the caller's that may hold a password: wiped when it goes.
struct WipedBuffer {
    std::u16string text;
    explicit WipedBuffer(std::size_t characters) : text(characters, u'\0') {}
    explicit WipedBuffer(const std::u16string& copy) : text(copy) {}
    ~WipedBuffer() { wipeText(text); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    LPWSTR data() { return text.data(); }
    // The text up to its terminator.
    std::u16string_view terminated() const
    {
        // Stops at the first null character: the buffer is as long as the unpacking call asked
        // for, so its own length may count the terminator, which must not end up inside an account
        // name.
        return std::u16string_view(text.c_str(), std::char_traits<char16_t>::length(text.c_str()));
    }
};

}  // namespace

CredUIIncoming::~CredUIIncoming()
{
    wipeText(name);
    wipeText(password);
}

SecretBytes packIncomingCredential(const CredUIIncoming& incoming)
{
    // The function takes writable texts: copies, the password's wiped.
    WipedBuffer name(incoming.name);
    WipedBuffer password(incoming.password);
    DWORD size = 0;
    // With no buffer and size 0 the expected outcome is a failure with ERROR_INSUFFICIENT_BUFFER,
    // which leaves the needed byte count in `size`. Any other outcome gives no size to go on with.
    if (CredPackAuthenticationBufferW(0, name.data(), password.data(), nullptr, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        throw CredUIPackingError("CredPackAuthenticationBufferW refused the credential (error " +
                                 std::to_string(GetLastError()) + ")");
    SecretBytes block(size);
    if (!CredPackAuthenticationBufferW(0, name.data(), password.data(), block.data(), &size))
        throw CredUIPackingError("CredPackAuthenticationBufferW failed (error " +
                                 std::to_string(GetLastError()) + ")");
    return block;
}

CallerCheck checkReturnedCredential(const BYTE* block, ULONG size)
{
    CallerCheck check;
    // The function takes a writable block; the copy is wiped.
    SecretBytes copy(block, size);
    DWORD userChars = 0;
    DWORD domainChars = 0;
    DWORD passwordChars = 0;
    // As in packing, only ERROR_INSUFFICIENT_BUFFER means that the three character counts are
    // filled in.
    if (CredUnPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, copy.data(), size,
                                        nullptr, &userChars, nullptr, &domainChars, nullptr,
                                        &passwordChars) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        check.error = GetLastError();
        return check;
    }
    WipedBuffer user(userChars);
    WipedBuffer domain(domainChars);
    WipedBuffer password(passwordChars);
    if (!CredUnPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, copy.data(), size,
                                         user.data(), &userChars, domain.data(), &domainChars,
                                         password.data(), &passwordChars)) {
        check.error = GetLastError();
        return check;
    }
    // Domain "DEMO" and user "demo" give "DEMO\demo"; an empty domain gives the user name without
    // a leading backslash.
    const std::u16string account =
        domain.terminated().empty()
            ? std::u16string(user.terminated())
            : std::u16string(domain.terminated()) + u"\\" + std::u16string(user.terminated());
    check.account = qvplatform::toUtf8(account);

    HANDLE token = nullptr;
    const std::u16string userName(user.terminated());
    const std::u16string domainName(domain.terminated());
    // LogonUserW expects a null domain, not an empty one, when the user name is a UPN.
    check.accepted = LogonUserW(userName.c_str(), domainName.empty() ? nullptr : domainName.c_str(),
                                password.data(), LOGON32_LOGON_INTERACTIVE,
                                LOGON32_PROVIDER_DEFAULT, &token) != FALSE;
    // Read before CloseHandle, which may change the thread's last error.
    check.error = check.accepted ? 0 : GetLastError();
    if (token != nullptr) CloseHandle(token);
    return check;
}

}  // namespace qvlogonui
