// Stand-in for "webauthn", built into the simulated machine's system folder as libwebauthn.so. It
// forwards to the simulated WebAuthn service (platform/sim/webauthn.h); its references to the
// machine resolve when it is loaded, against the libqvplatform.so that the process has loaded
// already.
#include "platform/sim/webauthn_state.h"
#include "platform/webauthn.h"

extern "C" HRESULT WebAuthNAuthenticatorGetAssertion(HWND window, LPCWSTR rpId, PCWEBAUTHN_CLIENT_DATA clientData,
                                                     PCWEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS options,
                                                     PWEBAUTHN_ASSERTION* assertion)
{
    return qvsim::detail::webAuthNAuthenticatorGetAssertion(window, rpId, clientData, options, assertion);
}

extern "C" HRESULT WebAuthNCancelCurrentOperation(const GUID* cancellationId)
{
    return qvsim::detail::webAuthNCancelCurrentOperation(cancellationId);
}

extern "C" PCWSTR WebAuthNGetErrorName(HRESULT result) { return qvsim::detail::webAuthNGetErrorName(result); }

extern "C" void WebAuthNFreeAssertion(PWEBAUTHN_ASSERTION assertion)
{
    qvsim::detail::webAuthNFreeAssertion(assertion);
}

extern "C" DWORD WebAuthNGetApiVersionNumber() { return qvsim::detail::webAuthNGetApiVersionNumber(); }
