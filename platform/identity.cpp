// SIDs, account lookup and process tokens of the stand-in for the Windows advanced-services
// library, over the simulated machine's identity (platform/sim/identity.cpp).
#include <cstdlib>
#include <cstring>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/calls.h"
#include "platform/sim/domain_accounts_state.h"
#include "platform/sim/identity.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

namespace {

using qvsim::detail::KernelObject;
using qvsim::detail::ObjectKind;
using qvsim::detail::fail;

// The one parser behind both forms of ConvertStringSidToSid: the SID in a block of LocalAlloc.
BOOL stringSidToLocalSid(const std::string& text, PSID* sid)
{
    const auto bytes = qvsim::detail::parseSid(text);
    if (!bytes) return fail(ERROR_INVALID_SID);
    void* out = LocalAlloc(LMEM_FIXED, bytes->size());
    if (out == nullptr) return FALSE;
    // The caller owns this block and releases it with LocalFree. FreeSid is not its counterpart,
    // since that hands its argument to std::free.
    std::memcpy(out, bytes->data(), bytes->size());
    *sid = out;
    return TRUE;
}

}  // namespace

extern "C" {

// Builds the binary SID by hand: revision, count, six authority bytes, then `count`
// sub-authorities of four bytes each. The sub-authority arguments past `count` are ignored. The
// result is released with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD subAuthority0,
                              DWORD subAuthority1, DWORD subAuthority2, DWORD subAuthority3,
                              DWORD subAuthority4, DWORD subAuthority5, DWORD subAuthority6,
                              DWORD subAuthority7, PSID* sid)
{
    if (qvsim::detail::failedByTest("AllocateAndInitializeSid")) return FALSE;
    if (authority == nullptr || sid == nullptr || count < 1 || count > 8)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD subAuthorities[8] = {subAuthority0, subAuthority1, subAuthority2, subAuthority3,
                                     subAuthority4, subAuthority5, subAuthority6, subAuthority7};
    // The header takes 8 bytes, so a SID with 5 sub-authorities needs 8 + 4 * 5 = 28.
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(8 + 4 * count, 1));
    if (bytes == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    bytes[0] = 1;
    bytes[1] = count;
    std::memcpy(bytes + 2, authority->Value, 6);
    // The values are copied in the machine's own byte order, which is little-endian on x64, as the
    // SID layout expects.
    std::memcpy(bytes + 8, subAuthorities, 4 * count);
    *sid = bytes;
    return TRUE;
}

// Pairs with the calloc in AllocateAndInitializeSid. It returns null for every argument, the value
// that means success to callers.
PVOID FreeSid(PSID sid)
{
    std::free(sid);
    return nullptr;
}

BOOL EqualSid(PSID first, PSID second)
{
    // Cleared first, so that after FALSE for two valid but different SIDs the caller does not find
    // the code of some earlier failure.
    SetLastError(ERROR_SUCCESS);
    if (!IsValidSid(first) || !IsValidSid(second)) return FALSE;
    const DWORD length = GetLengthSid(first);
    // Comparing the lengths first keeps memcmp inside both SIDs, because the shorter one is never
    // read past its end.
    return length == GetLengthSid(second) && std::memcmp(first, second, length) == 0;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid)
{
    if (qvsim::detail::failedByTest("ConvertSidToStringSidW")) return FALSE;
    if (sid == nullptr || stringSid == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);
    const std::u16string text =
        qvplatform::toWide(qvsim::detail::sidToString(static_cast<const SID*>(sid)));
    // The size is in bytes, so a text of 10 characters takes (10 + 1) * 2 = 22. The caller
    // releases the block with LocalFree.
    auto* out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return FALSE;
    text.copy(out, text.size());
    // u16string::copy writes no terminator, so it is added here.
    out[text.size()] = u'\0';
    *stringSid = out;
    return TRUE;
}

// Resolves a name to a SID and its domain in two steps: first the account is chosen, then both
// results are measured against the caller's buffers. Nothing is copied unless both fit. Callers
// usually call twice, the first time to learn the sizes.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                        LPWSTR referencedDomainName, LPDWORD domainLength, PSID_NAME_USE use)
{
    const std::string asked = accountName == nullptr ? "" : qvplatform::toUtf8(accountName);
    // Created ahead of the first return, so that rejected calls and calls failed by a test are
    // covered as well. A null name appears as an empty text.
    const qvsim::detail::RecordedCall call({"LookupAccountNameW", {asked}});
    if (qvsim::detail::failedByTest("LookupAccountNameW")) return FALSE;
    // Only the local machine can be asked: a system name must be null or empty. The two buffers
    // may be null, which counts as too small further down.
    if ((systemName != nullptr && *systemName != u'\0') || accountName == nullptr ||
        sidSize == nullptr || domainLength == nullptr || use == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const std::u16string machine = qvplatform::toWide(qvsim::computerName());

    std::string sidText;
    std::u16string domain;
    SID_NAME_USE kind = SidTypeUser;
    // The computer's own name is checked before the accounts, so it wins over an account of the
    // same name. It yields the computer's SID with the kind SidTypeDomain instead of SidTypeUser.
    if (qvsim::detail::sameTextIgnoringCase(accountName, machine)) {
        sidText = qvsim::computerSid();
        domain = machine;
        kind = SidTypeDomain;
    } else {
        const auto account = qvsim::detail::findAccountByName(asked);
        if (!account) return fail(ERROR_NONE_MAPPED);
        // A record can be found and still carry an error; that code goes to the caller in place of
        // a SID.
        if (account->domainError != 0) return fail(account->domainError);
        sidText = account->sid;
        domain = qvplatform::toWide(account->domain);
    }

    const auto sidBytes = qvsim::detail::parseSid(sidText);
    // This SID text comes from the simulated machine and not from the caller, so a parse failure
    // is reported as an internal error.
    if (!sidBytes) return fail(ERROR_INTERNAL_ERROR);
    const auto neededSid = static_cast<DWORD>(sidBytes->size());
    const auto neededDomain = static_cast<DWORD>(domain.size() + 1);
    // One short buffer is enough to fail, and both sizes are then reported, so a single retry can
    // satisfy both. The domain length counts the terminator here but not on success: for "CORP" it
    // is 5 on this path and 4 after a successful call.
    if (sid == nullptr || *sidSize < neededSid || referencedDomainName == nullptr ||
        *domainLength < neededDomain) {
        *sidSize = neededSid;
        *domainLength = neededDomain;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, sidBytes->data(), neededSid);
    domain.copy(referencedDomainName, domain.size());
    referencedDomainName[domain.size()] = u'\0';
    *sidSize = neededSid;
    *domainLength = neededDomain - 1;
    *use = kind;
    return TRUE;
}

BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD nameLength,
                       LPSTR referencedDomainName, LPDWORD domainLength, PSID_NAME_USE use)
{
    // The SID is turned into text only after it has passed IsValidSid. A null or malformed SID
    // leaves the text empty, and the checks below tell the two apart.
    const std::string asked = sid != nullptr && IsValidSid(sid)
                                  ? qvsim::detail::sidToString(static_cast<const SID*>(sid))
                                  : std::string();
    const qvsim::detail::RecordedCall call({"LookupAccountSidA", {asked}});
    if (qvsim::detail::failedByTest("LookupAccountSidA")) return FALSE;
    if ((systemName != nullptr && *systemName != '\0') || sid == nullptr ||
        nameLength == nullptr || domainLength == nullptr || use == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // A null SID has already been refused, so an empty text here means a SID that is present but
    // malformed.
    if (asked.empty()) return fail(ERROR_INVALID_SID);
    const auto account = qvsim::detail::findAccountBySid(asked);
    if (!account) return fail(ERROR_NONE_MAPPED);

    const auto neededName = static_cast<DWORD>(account->name.size() + 1);
    // Lengths of this ANSI form count bytes, terminator included; the successful path stores them
    // without it.
    const auto neededDomain = static_cast<DWORD>(account->domain.size() + 1);
    if (name == nullptr || *nameLength < neededName || referencedDomainName == nullptr ||
        *domainLength < neededDomain) {
        *nameLength = neededName;
        *domainLength = neededDomain;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(name, account->name.c_str(), neededName);
    std::memcpy(referencedDomainName, account->domain.c_str(), neededDomain);
    *nameLength = neededName - 1;
    *domainLength = neededDomain - 1;
    *use = SidTypeUser;
    return TRUE;
}

BOOL ConvertStringSidToSidA(LPCSTR stringSid, PSID* sid)
{
    if (qvsim::detail::failedByTest("ConvertStringSidToSidA")) return FALSE;
    if (stringSid == nullptr || sid == nullptr) return fail(ERROR_INVALID_PARAMETER);
    return stringSidToLocalSid(stringSid, sid);
}

BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid)
{
    if (qvsim::detail::failedByTest("ConvertStringSidToSidW")) return FALSE;
    if (stringSid == nullptr || sid == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Converted to UTF-8 so that both forms go through the same parser and accept the same texts.
    return stringSidToLocalSid(qvplatform::toUtf8(stringSid), sid);
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* stringSid)
{
    if (qvsim::detail::failedByTest("ConvertSidToStringSidA")) return FALSE;
    if (sid == nullptr || stringSid == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);
    const std::string text = qvsim::detail::sidToString(static_cast<const SID*>(sid));
    auto* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, text.size() + 1));
    if (out == nullptr) return FALSE;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *stringSid = out;
    return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token)
{
    if (qvsim::detail::failedByTest("OpenProcessToken")) return FALSE;
    if (token == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Only the current process has a token here; any other handle is refused.
    if (process != GetCurrentProcess()) return fail(ERROR_INVALID_HANDLE);
    *token = qvsim::detail::openKernelObject(
        KernelObject{ObjectKind::Token, desiredAccess, qvsim::processUserSid()});
    return TRUE;
}

// Answers for TokenUser only. The result is one block: a TOKEN_USER followed directly by the SID
// it points to.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                         LPVOID information, DWORD length, PDWORD returnLength)
{
    if (qvsim::detail::failedByTest("GetTokenInformation")) return FALSE;
    if (returnLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const auto object = qvsim::detail::findKernelObject(token, ObjectKind::Token);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    // The access asked for in OpenProcessToken stays with the token, so one opened without
    // TOKEN_QUERY cannot be read.
    if ((object->access & TOKEN_QUERY) == 0) return fail(ERROR_ACCESS_DENIED);
    if (informationClass != TokenUser) return fail(ERROR_INVALID_PARAMETER);

    const auto sidBytes = qvsim::detail::parseSid(object->userSid);
    if (!sidBytes) return fail(ERROR_INTERNAL_ERROR);
    // With a 16-byte TOKEN_USER, as on x64, and a 28-byte SID this is 44. The value is stored
    // before the buffer is checked, so a first call with a null buffer learns the size.
    const auto needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sidBytes->size());
    *returnLength = needed;
    if (information == nullptr || length < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto* bytes = static_cast<std::uint8_t*>(information);
    std::memcpy(bytes + sizeof(TOKEN_USER), sidBytes->data(), sidBytes->size());
    // The SID pointer refers into the caller's own buffer: it stays valid only while that buffer
    // lives, and a copy of the bytes elsewhere would still point back here.
    const TOKEN_USER user{{bytes + sizeof(TOKEN_USER), 0}};
    std::memcpy(bytes, &user, sizeof user);
    return TRUE;
}

}  // extern "C"
