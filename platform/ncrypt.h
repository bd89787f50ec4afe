// The smart-card key storage provider of the stand-in for the Windows key storage functions: the
// providers the simulated card database names open over the card in a reader, and hand out the
// card's user certificates as a certificate store (platform/wincrypt.h). See
// platform/sim/smartcard.h for the machine behind them.
#pragma once

#include "platform/windows_types.h"

using SECURITY_STATUS = LONG;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;

constexpr SECURITY_STATUS NTE_BAD_FLAGS = static_cast<SECURITY_STATUS>(0x80090009u);
constexpr SECURITY_STATUS NTE_BAD_KEYSET = static_cast<SECURITY_STATUS>(0x80090016u);
constexpr SECURITY_STATUS NTE_PROV_DLL_NOT_FOUND = static_cast<SECURITY_STATUS>(0x8009001Eu);
constexpr SECURITY_STATUS NTE_FAIL = static_cast<SECURITY_STATUS>(0x80090020u);
constexpr SECURITY_STATUS NTE_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090026u);
constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = static_cast<SECURITY_STATUS>(0x80090027u);
constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090028u);
constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = static_cast<SECURITY_STATUS>(0x80090029u);
constexpr SECURITY_STATUS NTE_SILENT_CONTEXT = static_cast<SECURITY_STATUS>(0x80090022u);

// No user interface: a call that would need one fails with NTE_SILENT_CONTEXT.
constexpr DWORD NCRYPT_SILENT_FLAG = 0x00000040;

// The reader whose card the provider works on (a NUL-terminated UTF-16 name).
#define NCRYPT_READER_PROPERTY u"SmartCardReader"
// The card's user certificates: an 8-byte HCERTSTORE that the caller closes with CertCloseStore.
#define NCRYPT_USER_CERTSTORE_PROPERTY u"SmartCardUserCertStore"

extern "C" {

// Opens a provider the card database names; flags must be 0. An unknown provider, or one whose
// key storage is unavailable, fails with NTE_PROV_DLL_NOT_FOUND.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR providerName,
                                          DWORD flags);

// NCRYPT_READER_PROPERTY only; the value is recorded (platform/sim/smartcard.h).
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* input,
                                  DWORD inputSize, DWORD flags);

// NCRYPT_USER_CERTSTORE_PROPERTY only, with NCRYPT_SILENT_FLAG (NTE_SILENT_CONTEXT without it):
// a store of the certificates of the card in the reader set before (NTE_BAD_KEYSET without a
// reader; SCARD_E_NO_SMARTCARD without a card). With a null output `*result` gets the size.
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* output,
                                  DWORD outputSize, DWORD* result, DWORD flags);

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);
}
