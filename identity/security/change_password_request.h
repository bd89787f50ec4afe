// The serialization of a password change: a packed KERB_CHANGEPASSWORD_REQUEST, which the
// Negotiate package receives in place of a logon.
#pragma once

#include "platform/kerberos_logon.h"
#include "platform/windows_types.h"

namespace kestrov::security {

// Zeroes `request` and points its four strings at the texts with RtlInitUnicodeString
// (MaximumLength Length + 2); MessageType KerbChangePasswordMessage, Impersonating FALSE. The
// caller passes the old password protected and the new one as typed; the texts must outlive the
// request. E_INVALIDARG, the request untouched, for any null argument or a text too long for a
// counted string (over 32766 characters).
HRESULT KerbChangePasswordRequestInit(PCWSTR domain, PCWSTR accountName, PCWSTR oldPassword,
                                      PCWSTR newPassword, KERB_CHANGEPASSWORD_REQUEST* request);

// Packs `request` into one zeroed CoTaskMemAlloc block (80 bytes of header, then domain, account
// name, old and new password without terminators, each record's offset counting from the
// block's start, its lengths copied) and stores the block and its size in bytes; the caller
// passes the serialization's rgbSerialization and cbSerialization. E_INVALIDARG for a null output
// or a string with characters but no buffer; E_OUTOFMEMORY. The outputs are written only on
// success.
HRESULT KerbChangePasswordRequestPack(const KERB_CHANGEPASSWORD_REQUEST& request, BYTE** block,
                                      ULONG* size);

}  // namespace kestrov::security
