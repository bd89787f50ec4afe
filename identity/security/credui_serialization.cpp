/*
 * Packs a user's qualified name and typed password for the credential dialog. The packer is called
 * twice, first to learn the size and then to fill a block of that size, and the serialization is
 * written only after the second call succeeds.
 */
#include "identity/security/credui_serialization.h"

#include <string>

#include "identity/security/packed_block.h"
#include "identity/security/win32_result.h"
#include "platform/kernel32.h"
#include "platform/wincred.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"

namespace kestrov::security {

HRESULT SerializeUsingAuthenticationBuffer(const nc::SecureWString& password, DWORD credUIFlags,
                                           std::shared_ptr<kestrov::User> user,
                                           CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!user || serialization == nullptr) return E_INVALIDARG;

    const std::string name = user->GetQualifiedName();
    nc::logging::info("Preparing sign-in credentials for user '", name, "' (CredUI)");
    std::u16string wideName = nc::utf8ToWide(name);

    const DWORD packFlags = (credUIFlags & CREDUIWIN_PACK_32_WOW) != 0 ? CRED_PACK_WOW_BUFFER : 0;
    // The packer takes writable texts by its Windows signature; it only reads them.
    auto* typed = const_cast<WCHAR*>(password.c_str());

    // With no buffer the call is expected to fail and leave the needed byte count in `size`;
    // success or another error gives no size to rely on.
    DWORD size = 0;
    if (CredPackAuthenticationBufferW(packFlags, wideName.data(), typed, nullptr, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return E_FAIL;

    packing::PackedBlock block(size);
    if (!block) return E_OUTOFMEMORY;
    // The last error is read before the block's destructor runs, since the cleanup could change
    // it.
    if (!CredPackAuthenticationBufferW(packFlags, wideName.data(), typed, block.data(), &size))
        return failureFromLastError(GetLastError());  // the block is wiped and freed

    serialization->cbSerialization = size;
    serialization->rgbSerialization = block.release();
    return S_OK;
}

}  // namespace kestrov::security
