/*
 * Passes a packed credential block to the LSA and turns the answer into an outcome the host can
 * report. Each function that needs the LSA opens its own connection and closes it before
 * returning, so calls share no handle. The hand-over decides from the block's bytes which LSA
 * function receives it, then consults the simulator's call record for the account the LSA read
 * from it.
 */
#include "tools/logonui/lsa_handoff.h"

#include <cstdio>
#include <cstring>

#include "platform/kerberos_logon.h"
#include "platform/kernel32.h"
#include "platform/lsa_logon.h"
#include "platform/sim/lsa.h"

namespace qvlogonui {
namespace {

// The name LogonUI's logons give as their origin and source.
constexpr char kOrigin[] = "LogonUI";

}  // namespace

bool isChangePasswordRequest(const BYTE* block, ULONG size)
{
    // With this layout the first string's Buffer field lies at offset 16, so a block under 24
    // bytes is answered with false before anything is read. The fields are copied out with memcpy
    // because a byte block promises no alignment.
    constexpr std::size_t firstStringOffset =
        offsetof(KERB_CHANGEPASSWORD_REQUEST, DomainName) + offsetof(UNICODE_STRING, Buffer);
    if (block == nullptr || size < firstStringOffset + sizeof(std::uint64_t)) return false;
    std::uint32_t messageType = 0;
    std::memcpy(&messageType, block, sizeof messageType);
    std::uint64_t firstString = 0;
    std::memcpy(&firstString, block + firstStringOffset, sizeof firstString);
    // In a packed block this field holds an offset from the block's start: 80 or more leaves room
    // for the request's head, while an unlock logon's 64 fails the test.
    return messageType == KerbChangePasswordMessage &&
           firstString >= sizeof(KERB_CHANGEPASSWORD_REQUEST);
}

LsaOutcome handToLsa(BYTE* block, ULONG size, ULONG package,
                     CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario)
{
    LsaOutcome outcome;
    // The number of records before the call shows afterwards whether this hand-over added one.
    const std::size_t callsBefore = qvsim::lsaCalls().size();
    HANDLE lsa = nullptr;
    if (const NTSTATUS connected = LsaConnectUntrusted(&lsa); connected != STATUS_SUCCESS) {
        outcome.function = "LsaConnectUntrusted";
        outcome.status = connected;
        return outcome;
    }
    if (isChangePasswordRequest(block, size)) {
        outcome.function = "LsaCallAuthenticationPackage";
        PVOID returned = nullptr;
        ULONG returnedLength = 0;
        NTSTATUS protocolStatus = 0;
        const NTSTATUS called = LsaCallAuthenticationPackage(lsa, package, block, size, &returned,
                                                             &returnedLength, &protocolStatus);
        // The call's own failure comes first; the package's protocol status counts only once the
        // call itself succeeded.
        outcome.status = called != STATUS_SUCCESS ? called : protocolStatus;
        if (returned != nullptr) LsaFreeReturnBuffer(returned);
    } else {
        outcome.function = "LsaLogonUser";
        // LSA_STRING points to writable characters, so the constant is copied. Its length is 7
        // without the terminator, its maximum length 8 with it.
        char originText[sizeof kOrigin];
        std::memcpy(originText, kOrigin, sizeof kOrigin);
        LSA_STRING origin{static_cast<USHORT>(sizeof kOrigin - 1),
                          static_cast<USHORT>(sizeof kOrigin), originText};
        TOKEN_SOURCE source{};
        // Seven characters are copied into the zeroed eight-byte name, so its last byte stays
        // zero.
        std::memcpy(source.SourceName, kOrigin, sizeof source.SourceName - 1);
        PVOID profile = nullptr;
        ULONG profileLength = 0;
        LUID logonId{};
        HANDLE token = nullptr;
        QUOTA_LIMITS quotas{};
        NTSTATUS subStatus = 0;
        outcome.status = LsaLogonUser(
            lsa, &origin, scenario == CPUS_UNLOCK_WORKSTATION ? Unlock : Interactive, package,
            block, size, nullptr, &source, &profile, &profileLength, &logonId, &token, &quotas,
            &subStatus);
        outcome.subStatus = subStatus;
        if (profile != nullptr) LsaFreeReturnBuffer(profile);
        if (token != nullptr) CloseHandle(token);
    }
    LsaDeregisterLogonProcess(lsa);
    const auto calls = qvsim::lsaCalls();
    // Without a new record of the same function, the last entry belongs to an earlier call, and
    // the account names stay empty.
    if (calls.size() > callsBefore && calls.back().function == outcome.function) {
        outcome.domain = calls.back().domain;
        outcome.user = calls.back().user;
    }
    return outcome;
}

std::optional<ULONG> lookUpNegotiatePackage(NTSTATUS& failure)
{
    HANDLE lsa = nullptr;
    failure = LsaConnectUntrusted(&lsa);
    if (failure != STATUS_SUCCESS) return std::nullopt;
    char name[] = "Negotiate";
    LSA_STRING package{static_cast<USHORT>(sizeof name - 1), static_cast<USHORT>(sizeof name),
                       name};
    ULONG id = 0;
    failure = LsaLookupAuthenticationPackage(lsa, &package, &id);
    // Disconnecting before the status is tested closes the connection on both paths.
    LsaDeregisterLogonProcess(lsa);
    if (failure != STATUS_SUCCESS) return std::nullopt;
    return id;
}

std::string ntStatusText(NTSTATUS status)
{
    char text[16];
    // The cast prints a negative status as its eight hexadecimal digits; with "0x" and the
    // terminator that takes 11 of the 16 characters.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace qvlogonui
