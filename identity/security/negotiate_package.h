// The id of the Negotiate authentication package, which LogonUI hands a packed logon to.
#pragma once

#include "platform/windows_types.h"

namespace kestrov::security {

// Looks the "Negotiate" package up over a connection to the LSA opened and closed within the
// call, and stores its id in `*package`. E_INVALIDARG for a null pointer; a failing LSA status
// comes back as HRESULT_FROM_NT of it (the connection closed). Logs nothing.
HRESULT GetNegotiateAuthPackage(ULONG* package);

}  // namespace kestrov::security
