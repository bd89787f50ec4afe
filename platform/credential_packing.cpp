// CredPackAuthenticationBufferW and CredUnPackAuthenticationBufferW over packed interactive logon
// blocks (platform/kerberos_logon.h).
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kerberos_logon.h"
#include "platform/kernel32.h"
#include "platform/sim/accounts_state.h"
#include "platform/sim/credential_protection_state.h"
#include "platform/sim/credentials.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/packed_strings.h"
#include "platform/wincred.h"

namespace {

using qvsim::detail::fail;

constexpr DWORD KNOWN_FLAGS = CRED_PACK_PROTECTED_CREDENTIALS | CRED_PACK_WOW_BUFFER;
// The most characters a counted string can hold: its byte Length is 16 bits.
constexpr std::size_t LONGEST_STRING = 0xFFFF / sizeof(WCHAR);

std::mutex recordMutex;
std::vector<std::uint32_t> packFlags;  // guarded by recordMutex

const qvsim::detail::ResetHook resetRecord([] {
    std::lock_guard lock(recordMutex);
    packFlags.clear();
});

void recordPack(DWORD flags)
{
    std::lock_guard lock(recordMutex);
    packFlags.push_back(flags);
}

// A copy of a secret text that is wiped when it goes.
struct WipedText {
    std::u16string text;
    WipedText() = default;
    ~WipedText() { qvsim::detail::wipe(text); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
};

// Writes one counted string's record at `field` and its characters at `at`; returns the offset
// after them.
std::size_t writeString(BYTE* block, std::size_t field, std::size_t at, std::u16string_view text)
{
    const auto length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    const std::uint64_t offset = at;
    std::memcpy(block + field, &length, sizeof length);
    std::memcpy(block + field + 2, &length, sizeof length);  // MaximumLength: no terminator kept
    std::memcpy(block + field + 8, &offset, sizeof offset);
    if (length != 0) std::memcpy(block + at, text.data(), length);
    return at + length;
}

// Copies `text` and its terminator into a caller's buffer and reports the characters written.
void giveText(std::u16string_view text, LPWSTR out, DWORD* count)
{
    if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    out[text.size()] = u'\0';
    *count = static_cast<DWORD>(text.size() + 1);
}

}  // namespace

namespace qvsim {

std::vector<std::uint32_t> credPackFlags()
{
    std::lock_guard lock(recordMutex);
    return packFlags;
}

}  // namespace qvsim

extern "C" {

BOOL CredPackAuthenticationBufferW(DWORD flags, LPWSTR userName, LPWSTR password,
                                   PBYTE packedCredentials, DWORD* packedSize)
{
    recordPack(flags);
    if (qvsim::detail::failedByTest("CredPackAuthenticationBufferW")) return FALSE;
    if ((flags & ~KNOWN_FLAGS) != 0 || userName == nullptr || password == nullptr ||
        packedSize == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view name(userName);
    const std::size_t slash = name.find(u'\\');
    const std::u16string_view domain = slash == name.npos ? std::u16string_view() : name.substr(0, slash);
    const std::u16string_view user = slash == name.npos ? name : name.substr(slash + 1);
    const std::u16string_view clear(password);
    const bool protect = (flags & CRED_PACK_PROTECTED_CREDENTIALS) != 0 &&
                         !qvsim::detail::protectionOf(clear).has_value();
    const std::size_t passwordChars =
        protect ? qvsim::detail::protectedLength(clear.size()) : clear.size();
    if (domain.size() > LONGEST_STRING || user.size() > LONGEST_STRING ||
        passwordChars > LONGEST_STRING)
        return fail(ERROR_INVALID_PARAMETER);

    const std::size_t size =
        sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) + sizeof(WCHAR) * (domain.size() + user.size() + passwordChars);
    if (packedCredentials == nullptr || *packedSize < size) {
        *packedSize = static_cast<DWORD>(size);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    WipedText packedPassword;
    if (protect) {
        auto text = qvsim::detail::protectCredential(clear, CredTrustedProtection);
        if (!text) return fail(ERROR_INTERNAL_ERROR);
        packedPassword.text = std::move(*text);
    } else {
        packedPassword.text.assign(clear);
    }

    // The whole block is zeroed first: padding and the logon id read 0.
    std::memset(packedCredentials, 0, size);
    const std::uint32_t messageType = KerbInteractiveLogon;
    std::memcpy(packedCredentials, &messageType, sizeof messageType);
    std::size_t at = sizeof(KERB_INTERACTIVE_UNLOCK_LOGON);
    at = writeString(packedCredentials, offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), at, domain);
    at = writeString(packedCredentials, offsetof(KERB_INTERACTIVE_LOGON, UserName), at, user);
    writeString(packedCredentials, offsetof(KERB_INTERACTIVE_LOGON, Password), at,
                packedPassword.text);
    *packedSize = static_cast<DWORD>(size);
    return TRUE;
}

BOOL CredUnPackAuthenticationBufferW(DWORD flags, PVOID authBuffer, DWORD authBufferSize,
                                     LPWSTR userName, DWORD* maxUserName, LPWSTR domainName,
                                     DWORD* maxDomainName, LPWSTR password, DWORD* maxPassword)
{
    if (qvsim::detail::failedByTest("CredUnPackAuthenticationBufferW")) return FALSE;
    if ((flags & ~KNOWN_FLAGS) != 0 || authBuffer == nullptr || maxUserName == nullptr ||
        maxDomainName == nullptr || maxPassword == nullptr)
        return fail(ERROR_INVALID_PARAMETER);

    // Nothing is read before it is known to lie inside the buffer; the unlock form's logon id is
    // not read at all.
    const auto* block = static_cast<const std::uint8_t*>(authBuffer);
    const std::size_t size = authBufferSize;
    if (size < sizeof(KERB_INTERACTIVE_LOGON)) return fail(ERROR_INVALID_PARAMETER);
    const std::uint32_t messageType = qvsim::detail::packedUlong(block, 0);
    if (messageType != KerbInteractiveLogon && messageType != KerbWorkstationUnlockLogon)
        return fail(ERROR_INVALID_PARAMETER);
    std::u16string domain;
    std::u16string user;
    WipedText carriedPassword;
    if (!qvsim::detail::packedString(block, size, offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName),
                                     domain) ||
        !qvsim::detail::packedString(block, size, offsetof(KERB_INTERACTIVE_LOGON, UserName),
                                     user) ||
        !qvsim::detail::packedString(block, size, offsetof(KERB_INTERACTIVE_LOGON, Password),
                                     carriedPassword.text))
        return fail(ERROR_INVALID_PARAMETER);

    // The probe asks room for the password as carried: a protected one is longer than its clear
    // text, so the room suffices once it is decrypted.
    const DWORD needUser = static_cast<DWORD>(user.size() + 1);
    const DWORD needDomain = static_cast<DWORD>(domain.size() + 1);
    const DWORD needPassword = static_cast<DWORD>(carriedPassword.text.size() + 1);
    if (userName == nullptr || domainName == nullptr || password == nullptr ||
        *maxUserName < needUser || *maxDomainName < needDomain || *maxPassword < needPassword) {
        *maxUserName = needUser;
        *maxDomainName = needDomain;
        *maxPassword = needPassword;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }

    WipedText clear;
    const auto found = (flags & CRED_PACK_PROTECTED_CREDENTIALS) != 0
                           ? qvsim::detail::unprotectCredential(carriedPassword.text, clear.text)
                           : qvsim::detail::CredentialText::Clear;
    if (found == qvsim::detail::CredentialText::NotHere) return fail(ERROR_NOT_CAPABLE);
    // A clear password comes out exactly as carried.
    const std::u16string& given =
        found == qvsim::detail::CredentialText::Unprotected ? clear.text : carriedPassword.text;
    giveText(user, userName, maxUserName);
    giveText(domain, domainName, maxDomainName);
    giveText(given, password, maxPassword);
    return TRUE;
}
}
