// SAFER levels, the tokens restricted to them, and their integrity labels, in the stand-in.
#include "platform/safer.h"

#include "platform/advapi32.h"
#include "platform/sim/identity.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"

namespace {

using qvsim::detail::fail;
using qvsim::detail::KernelObject;
using qvsim::detail::ObjectKind;

// The access of a token SaferComputeTokenFromLevel makes: all of a token's rights.
constexpr ACCESS_MASK TOKEN_ALL_ACCESS_RIGHTS = 0x000F01FF;

// The authority of mandatory integrity labels (S-1-16-...).
constexpr BYTE MANDATORY_LABEL_AUTHORITY = 16;

// Accepts only the five SAFER_LEVELID values of the header. A number between two of them, such as
// 0x00001, is refused, not rounded to a neighbour.
bool knownLevel(DWORD levelId)
{
    switch (levelId) {
    case SAFER_LEVELID_DISALLOWED:
    case SAFER_LEVELID_UNTRUSTED:
    case SAFER_LEVELID_CONSTRAINED:
    case SAFER_LEVELID_NORMALUSER:
    case SAFER_LEVELID_FULLYTRUSTED: return true;
    default: return false;
    }
}

// SAFER_LEVEL_HANDLE points to a struct that is never defined, so only a reinterpret_cast takes it
// to the HANDLE that the kernel object calls expect.
HANDLE levelAsHandle(SAFER_LEVEL_HANDLE level) { return reinterpret_cast<HANDLE>(level); }

}  // namespace

extern "C" {

BOOL SaferCreateLevel(DWORD scopeId, DWORD levelId, DWORD openFlags,
                      SAFER_LEVEL_HANDLE* levelHandle, LPVOID reserved)
{
    if (qvsim::detail::failedByTest("SaferCreateLevel")) return FALSE;
    // All arguments are checked before the object is made, so a refused call opens nothing and
    // leaves *levelHandle as it was.
    if ((scopeId != SAFER_SCOPEID_MACHINE && scopeId != SAFER_SCOPEID_USER) ||
        !knownLevel(levelId) || openFlags != SAFER_LEVEL_OPEN || levelHandle == nullptr ||
        reserved != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    KernelObject level{ObjectKind::SaferLevel};
    // The level id is all that the object keeps. The scope is checked above but not stored, so
    // machine and user levels act alike afterwards.
    level.saferLevel = levelId;
    *levelHandle =
        reinterpret_cast<SAFER_LEVEL_HANDLE>(qvsim::detail::openKernelObject(std::move(level)));
    return TRUE;
}

BOOL SaferComputeTokenFromLevel(SAFER_LEVEL_HANDLE levelHandle, HANDLE inToken,
                                PHANDLE outToken, DWORD flags, LPVOID reserved)
{
    if (qvsim::detail::failedByTest("SaferComputeTokenFromLevel")) return FALSE;
    if (outToken == nullptr || flags != 0 || reserved != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The lookup names the kind, so a token handle passed as the level fails here with
    // ERROR_INVALID_HANDLE.
    const auto level = qvsim::detail::findKernelObject(levelAsHandle(levelHandle),
                                                       ObjectKind::SaferLevel);
    if (!level) return fail(ERROR_INVALID_HANDLE);
    // The process's user is the default, and a given inToken replaces it. Only the user's SID
    // comes from inToken: its own level and integrity label do not pass to the new token.
    std::string user = qvsim::processUserSid();
    if (inToken != nullptr) {
        const auto source = qvsim::detail::findKernelObject(inToken, ObjectKind::Token);
        if (!source) return fail(ERROR_INVALID_HANDLE);
        user = source->userSid;
    }
    KernelObject token{ObjectKind::Token, TOKEN_ALL_ACCESS_RIGHTS, std::move(user)};
    // The level is copied into the token, so the token stays restricted after SaferCloseLevel has
    // closed the level's handle.
    token.saferLevel = level->saferLevel;
    *outToken = qvsim::detail::openKernelObject(std::move(token));
    return TRUE;
}

BOOL SaferCloseLevel(SAFER_LEVEL_HANDLE levelHandle)
{
    if (qvsim::detail::failedByTest("SaferCloseLevel")) return FALSE;
    if (!qvsim::detail::closeKernelObject(levelAsHandle(levelHandle), ObjectKind::SaferLevel))
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                         LPVOID information, DWORD length)
{
    if (qvsim::detail::failedByTest("SetTokenInformation")) return FALSE;
    if (!qvsim::detail::findKernelObject(token, ObjectKind::Token))
        return fail(ERROR_INVALID_HANDLE);
    if (informationClass != TokenIntegrityLevel || information == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The fixed part must fit before label is read at all. The second length check has to wait
    // until the SID is known to be valid, because its length comes from the SID itself.
    if (length < sizeof(TOKEN_MANDATORY_LABEL)) return fail(ERROR_BAD_LENGTH);
    const auto* label = static_cast<const TOKEN_MANDATORY_LABEL*>(information);
    if (!IsValidSid(label->Label.Sid)) return fail(ERROR_INVALID_SID);
    // A SID with one sub-authority takes 8 + 4 = 12 bytes, so with a 16-byte TOKEN_MANDATORY_LABEL
    // on a 64-bit build the caller must pass at least 28.
    if (length < sizeof(TOKEN_MANDATORY_LABEL) + GetLengthSid(label->Label.Sid))
        return fail(ERROR_BAD_LENGTH);
    const auto* sid = static_cast<const SID*>(label->Label.Sid);
    // Value[5] is the last byte of the big-endian authority. S-1-16-4096 passes with authority 16
    // and one sub-authority, while S-1-5-18 fails because its authority byte is 5.
    if (sid->SubAuthorityCount != 1 || sid->IdentifierAuthority.Value[5] != MANDATORY_LABEL_AUTHORITY ||
        (label->Label.Attributes & SE_GROUP_INTEGRITY) == 0)
        return fail(ERROR_INVALID_PARAMETER);
    // The label is kept as text, so the caller's buffer is no longer needed once the call returns.
    const std::string text = qvsim::detail::sidToString(sid);
    qvsim::detail::changeKernelObject(token, ObjectKind::Token,
                                      [&](KernelObject& object) { object.integritySid = text; });
    return TRUE;
}

}  // extern "C"
