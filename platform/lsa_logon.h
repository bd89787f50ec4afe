// The LSA's logon functions of the stand-in: a connection to the LSA, the look-up of an
// authentication package, the logon with a packed logon buffer and the call of a package with a
// packed request (the Kerberos change-password request), over the simulated machine's accounts
// and smart cards (platform/sim/lsa.h). Statuses are NTSTATUS values; LsaNtStatusToWinError
// (platform/advapi32.h) converts them.
//
// A packed buffer is one block in which each UNICODE_STRING's Buffer holds the byte offset of
// its characters from the block's first byte. The LSA checks every part it reads before reading
// it: a string of Length 0 is empty wherever it points, any other has an even Length and lies
// inside the block (its MaximumLength may reach past it); a buffer that fails gives
// STATUS_INVALID_PARAMETER.
#pragma once

#include "platform/advapi32.h"
#include "platform/ntdef.h"
#include "platform/windows_types.h"

constexpr NTSTATUS STATUS_NO_SUCH_USER = static_cast<NTSTATUS>(0xC0000064u);
constexpr NTSTATUS STATUS_WRONG_PASSWORD = static_cast<NTSTATUS>(0xC000006Au);
constexpr NTSTATUS STATUS_PASSWORD_RESTRICTION = static_cast<NTSTATUS>(0xC000006Cu);
constexpr NTSTATUS STATUS_LOGON_FAILURE = static_cast<NTSTATUS>(0xC000006Du);
constexpr NTSTATUS STATUS_ACCOUNT_RESTRICTION = static_cast<NTSTATUS>(0xC000006Eu);
constexpr NTSTATUS STATUS_PASSWORD_EXPIRED = static_cast<NTSTATUS>(0xC0000071u);
constexpr NTSTATUS STATUS_ACCOUNT_DISABLED = static_cast<NTSTATUS>(0xC0000072u);
constexpr NTSTATUS STATUS_NO_SUCH_PACKAGE = static_cast<NTSTATUS>(0xC00000FEu);
constexpr NTSTATUS STATUS_PASSWORD_MUST_CHANGE = static_cast<NTSTATUS>(0xC0000224u);
constexpr NTSTATUS STATUS_PASSWORD_CHANGE_REQUIRED = static_cast<NTSTATUS>(0xC000030Cu);
constexpr NTSTATUS STATUS_SMARTCARD_WRONG_PIN = static_cast<NTSTATUS>(0xC0000380u);
constexpr NTSTATUS STATUS_SMARTCARD_CARD_BLOCKED = static_cast<NTSTATUS>(0xC0000381u);
constexpr NTSTATUS STATUS_SMARTCARD_NO_CARD = static_cast<NTSTATUS>(0xC0000383u);

using PNTSTATUS = NTSTATUS*;

// How the logon session is used; the LSA records it and accepts every value.
enum SECURITY_LOGON_TYPE {
    UndefinedLogonType = 0,
    Interactive = 2,
    Network = 3,
    Batch = 4,
    Service = 5,
    Proxy = 6,
    Unlock = 7,
    NetworkCleartext = 8,
    NewCredentials = 9,
    RemoteInteractive = 10,
    CachedInteractive = 11,
    CachedRemoteInteractive = 12,
    CachedUnlock = 13,
};
static_assert(sizeof(SECURITY_LOGON_TYPE) == 4);

// Groups to add to the new token; the LSA reads none of them.
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
using PTOKEN_GROUPS = TOKEN_GROUPS*;
static_assert(sizeof(TOKEN_GROUPS) == 24);

// Who asks for the logon; the LSA reads none of it.
struct TOKEN_SOURCE {
    CHAR SourceName[8];
    LUID SourceIdentifier;
};
using PTOKEN_SOURCE = TOKEN_SOURCE*;
static_assert(sizeof(TOKEN_SOURCE) == 16);

// The new logon session's quotas; the LSA gives them all as 0.
struct QUOTA_LIMITS {
    SIZE_T PagedPoolLimit;
    SIZE_T NonPagedPoolLimit;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    SIZE_T PagefileLimit;
    LARGE_INTEGER TimeLimit;
};
using PQUOTA_LIMITS = QUOTA_LIMITS*;
static_assert(sizeof(QUOTA_LIMITS) == 48);

extern "C" {

// A connection to the LSA, closed with LsaDeregisterLogonProcess.
NTSTATUS LsaConnectUntrusted(PHANDLE lsaHandle);
// Closes a connection; a handle that is not open gives STATUS_INVALID_HANDLE.
NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle);

// The id of the package named `packageName` (its Length bytes; no terminator needed): only
// "Negotiate" is known, another name gives STATUS_NO_SUCH_PACKAGE.
NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName,
                                        PULONG authenticationPackage);

// Logs a user on with a packed logon buffer of the Negotiate package: a Kerberos interactive
// logon or workstation unlock (message types 2 and 7: domain, user name and password, the
// password in clear or protected with CredProtectW), or a certificate logon or unlock (13 and
// 15: the PIN, clear or protected, and the smart-card CSP information naming the reader and key
// container). The status and `subStatus` (0 unless said):
//   the right password of an enabled account, or the right PIN     STATUS_SUCCESS
//   a wrong password                         STATUS_LOGON_FAILURE, sub-status STATUS_WRONG_PASSWORD
//   no such account                          STATUS_LOGON_FAILURE, sub-status STATUS_NO_SUCH_USER
//   a disabled account                       STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED
//   a password that must change              STATUS_PASSWORD_MUST_CHANGE
//   a password whose change is required      STATUS_PASSWORD_CHANGE_REQUIRED
//   an expired password                      STATUS_ACCOUNT_RESTRICTION, STATUS_PASSWORD_EXPIRED
//   a reader not plugged in, or holding no card
//                                            STATUS_SMARTCARD_NO_CARD
//   a card without PIN tries left, or a wrong PIN that used the last one
//                                            STATUS_SMARTCARD_CARD_BLOCKED
//   a wrong PIN (one try fewer left)         STATUS_SMARTCARD_WRONG_PIN
//   a PIN shorter or longer than the card's bounds (platform/sim/smartcard.h; 4 to 16 unless
//   set), which the card's driver refuses before the card sees it: no try is used, on a blocked
//   card too                                 STATUS_SMARTCARD_WRONG_PIN
//   no CSP information, no certificate in the container, one without UPN, a card of a type
//   the card database lacks (pcsc-lite)      STATUS_LOGON_FAILURE
//   no account of the certificate's UPN      STATUS_LOGON_FAILURE, sub-status STATUS_NO_SUCH_USER
// A card logon checks the PIN before the certificate, and only the disabled state of the account
// (its password state does not apply). The card is the simulated reader's, whose PIN tries are
// counted (the right PIN restores the card's limit), or with the pcsc-lite back end the card in
// pcscd's reader, whose certificates and PIN are those the card database gives the type of its
// ATR (tries are not counted there).
//   a package other than Negotiate's         STATUS_NO_SUCH_PACKAGE
//   a malformed buffer, another message type STATUS_INVALID_PARAMETER
//   a handle that is not open                STATUS_INVALID_HANDLE
// On success the outputs given are filled: a profile buffer (freed with LsaFreeReturnBuffer), a
// new logon id, a token of the account's user (closed with CloseHandle) and zero quotas; on
// failure the profile buffer and token are null. Any output but the profile buffer may be null.
NTSTATUS LsaLogonUser(HANDLE lsaHandle, PLSA_STRING originName, SECURITY_LOGON_TYPE logonType,
                      ULONG authenticationPackage, PVOID authenticationInformation,
                      ULONG authenticationInformationLength, PTOKEN_GROUPS localGroups,
                      PTOKEN_SOURCE sourceContext, PVOID* profileBuffer,
                      PULONG profileBufferLength, PLUID logonId, PHANDLE token,
                      PQUOTA_LIMITS quotas, PNTSTATUS subStatus);

// Hands a packed request to the Negotiate package: the Kerberos change-password request (message
// type 7: domain, account name, old password, clear or protected, and new password). The call
// answers STATUS_SUCCESS once the package has judged the request, and `protocolStatus` holds
// the outcome: STATUS_SUCCESS when the old password was the account's (the new one is set and
// the password state becomes normal), STATUS_WRONG_PASSWORD for a wrong old password or an
// unknown account, STATUS_PASSWORD_RESTRICTION for a new password the machine's rule refuses.
// The call itself fails with STATUS_NO_SUCH_PACKAGE, STATUS_INVALID_PARAMETER (a malformed
// buffer or another message type) or STATUS_INVALID_HANDLE as LsaLogonUser does. No return
// buffer is given for this request (null, 0).
NTSTATUS LsaCallAuthenticationPackage(HANDLE lsaHandle, ULONG authenticationPackage,
                                      PVOID protocolSubmitBuffer, ULONG submitBufferLength,
                                      PVOID* protocolReturnBuffer, PULONG returnBufferLength,
                                      PNTSTATUS protocolStatus);

// Frees a buffer the LSA handed out; another pointer gives STATUS_INVALID_PARAMETER.
NTSTATUS LsaFreeReturnBuffer(PVOID buffer);
}
