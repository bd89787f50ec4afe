// The logon and change-password structures of the Kerberos (and Negotiate) authentication package,
// in the Windows x64 layout. Credential providers hand them to the LSA packed: one block in which
// every UNICODE_STRING's Buffer holds the byte offset of its characters from the block's first
// byte instead of a pointer. The static_asserts pin the offsets that packers and parsers write
// and read as bytes.
#pragma once

#include <cstddef>

#include "platform/ntdef.h"
#include "platform/windows_types.h"

// What a logon buffer or a call to the package holds, its first 32-bit value.
enum KERB_LOGON_SUBMIT_TYPE {
    KerbInteractiveLogon = 2,
    KerbWorkstationUnlockLogon = 7,
    KerbCertificateLogon = 13,
    KerbCertificateUnlockLogon = 15,
};
using PKERB_LOGON_SUBMIT_TYPE = KERB_LOGON_SUBMIT_TYPE*;
static_assert(sizeof(KERB_LOGON_SUBMIT_TYPE) == 4);

enum KERB_PROTOCOL_MESSAGE_TYPE {
    KerbChangePasswordMessage = 7,
};
using PKERB_PROTOCOL_MESSAGE_TYPE = KERB_PROTOCOL_MESSAGE_TYPE*;
static_assert(sizeof(KERB_PROTOCOL_MESSAGE_TYPE) == 4);

// A logon with user name and password (MessageType KerbInteractiveLogon, or
// KerbWorkstationUnlockLogon inside the unlock form).
struct KERB_INTERACTIVE_LOGON {
    KERB_LOGON_SUBMIT_TYPE MessageType;
    UNICODE_STRING LogonDomainName;
    UNICODE_STRING UserName;
    UNICODE_STRING Password;
};
using PKERB_INTERACTIVE_LOGON = KERB_INTERACTIVE_LOGON*;
static_assert(sizeof(KERB_INTERACTIVE_LOGON) == 56);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, MessageType) == 0);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName) == 8);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, UserName) == 24);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, Password) == 40);

// The same logon for unlocking a session: the session's logon id follows.
struct KERB_INTERACTIVE_UNLOCK_LOGON {
    KERB_INTERACTIVE_LOGON Logon;
    LUID LogonId;
};
using PKERB_INTERACTIVE_UNLOCK_LOGON = KERB_INTERACTIVE_UNLOCK_LOGON*;
static_assert(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) == 64);
static_assert(offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, LogonId) == 56);

// A logon with a smart card's certificate and PIN; CspData points at (or, packed, holds the offset
// of) a KERB_SMARTCARD_CSP_INFO of CspDataLength bytes.
struct KERB_CERTIFICATE_LOGON {
    KERB_LOGON_SUBMIT_TYPE MessageType;
    UNICODE_STRING DomainName;
    UNICODE_STRING UserName;
    UNICODE_STRING Pin;
    ULONG Flags;
    ULONG CspDataLength;
    PUCHAR CspData;
};
using PKERB_CERTIFICATE_LOGON = KERB_CERTIFICATE_LOGON*;
static_assert(sizeof(KERB_CERTIFICATE_LOGON) == 72);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, DomainName) == 8);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, UserName) == 24);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, Pin) == 40);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, Flags) == 56);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength) == 60);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, CspData) == 64);

struct KERB_CERTIFICATE_UNLOCK_LOGON {
    KERB_CERTIFICATE_LOGON Logon;
    LUID LogonId;
};
using PKERB_CERTIFICATE_UNLOCK_LOGON = KERB_CERTIFICATE_UNLOCK_LOGON*;
static_assert(sizeof(KERB_CERTIFICATE_UNLOCK_LOGON) == 80);
static_assert(offsetof(KERB_CERTIFICATE_UNLOCK_LOGON, LogonId) == 72);

// Where the card's key lives: four NUL-terminated UTF-16 names in bBuffer, each at its offset
// counted in characters from bBuffer's start.
struct KERB_SMARTCARD_CSP_INFO {
    DWORD dwCspInfoLen;
    DWORD MessageType;
    union {
        PVOID ContextInformation;
        ULONG64 SpaceHolderForWow64;
    };
    DWORD flags;
    DWORD KeySpec;
    ULONG nCardNameOffset;
    ULONG nReaderNameOffset;
    ULONG nContainerNameOffset;
    ULONG nCSPNameOffset;
    WCHAR bBuffer[1];
};
using PKERB_SMARTCARD_CSP_INFO = KERB_SMARTCARD_CSP_INFO*;
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, MessageType) == 4);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, ContextInformation) == 8);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, flags) == 16);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, KeySpec) == 20);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, nCardNameOffset) == 24);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, nReaderNameOffset) == 28);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, nContainerNameOffset) == 32);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset) == 36);
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer) == 40);

// The key of a card's certificate is the exchange key.
constexpr DWORD AT_KEYEXCHANGE = 1;

// A request to the package to change an account's password (MessageType
// KerbChangePasswordMessage).
struct KERB_CHANGEPASSWORD_REQUEST {
    KERB_PROTOCOL_MESSAGE_TYPE MessageType;
    UNICODE_STRING DomainName;
    UNICODE_STRING AccountName;
    UNICODE_STRING OldPassword;
    UNICODE_STRING NewPassword;
    BOOLEAN Impersonating;
};
using PKERB_CHANGEPASSWORD_REQUEST = KERB_CHANGEPASSWORD_REQUEST*;
static_assert(sizeof(KERB_CHANGEPASSWORD_REQUEST) == 80);
static_assert(offsetof(KERB_CHANGEPASSWORD_REQUEST, DomainName) == 8);
static_assert(offsetof(KERB_CHANGEPASSWORD_REQUEST, AccountName) == 24);
static_assert(offsetof(KERB_CHANGEPASSWORD_REQUEST, OldPassword) == 40);
static_assert(offsetof(KERB_CHANGEPASSWORD_REQUEST, NewPassword) == 56);
static_assert(offsetof(KERB_CHANGEPASSWORD_REQUEST, Impersonating) == 72);
