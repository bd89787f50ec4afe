/*
 * Asks the LSA for a package id by name, writing the caller's variable only on success.
 */
#include "identity/security/negotiate_package.h"

#include "platform/ntsecapi.h"

namespace kestrov::security {

HRESULT GetNegotiateAuthPackage(ULONG* package)
{
    if (package == nullptr) return E_INVALIDARG;

    HANDLE lsa = nullptr;
    NTSTATUS status = LsaConnectUntrusted(&lsa);
    if (!NT_SUCCESS(status)) return HRESULT_FROM_NT(static_cast<ULONG>(status));

    char name[] = "Negotiate";
    // Length leaves the terminator out and MaximumLength counts it: 9 and 10 here.
    LSA_STRING packageName{static_cast<USHORT>(sizeof name - 1), static_cast<USHORT>(sizeof name),
                           name};
    ULONG id = 0;
    status = LsaLookupAuthenticationPackage(lsa, &packageName, &id);
    // Closed before the lookup's status is examined, so both outcomes release the connection.
    LsaDeregisterLogonProcess(lsa);
    if (!NT_SUCCESS(status)) return HRESULT_FROM_NT(static_cast<ULONG>(status));

    *package = id;
    return S_OK;
}

}  // namespace kestrov::security
