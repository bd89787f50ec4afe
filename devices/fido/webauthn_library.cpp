/*
 * Binds the entry points of the system's WebAuthn library, by exported name, to typed pointers.
 * The load is started in the constructor's body, when the pointers already have their null
 * defaults and a virtual call reaches this class's resolveFunctions.
 */
#include "devices/fido/webauthn_library.h"

namespace nc::fido::webauthnlib {

WebAuthNDLL::WebAuthNDLL() : DynamicLibrary("webauthn") { loadFunctions(); }

void WebAuthNDLL::resolveFunctions()
{
    WebAuthNAuthenticatorGetAssertion = getFunction<WebAuthNAuthenticatorGetAssertionFunction>(
        "WebAuthNAuthenticatorGetAssertion");
    WebAuthNCancelCurrentOperation =
        getFunction<WebAuthNCancelCurrentOperationFunction>("WebAuthNCancelCurrentOperation");
    WebAuthNGetErrorName = getFunction<WebAuthNGetErrorNameFunction>("WebAuthNGetErrorName");
    WebAuthNFreeAssertion = getFunction<WebAuthNFreeAssertionFunction>("WebAuthNFreeAssertion");
    WebAuthNGetApiVersionNumber =
        getFunction<WebAuthNGetApiVersionNumberFunction>("WebAuthNGetApiVersionNumber");
}

}  // namespace nc::fido::webauthnlib
