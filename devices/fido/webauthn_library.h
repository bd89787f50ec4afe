// nc::fido::webauthnlib::WebAuthNDLL: the operating system's WebAuthn library "webauthn", loaded
// at run time through the library registry. All five functions must be there for it to load.
#pragma once

#include "platform/webauthn.h"
#include "runtime/dynamic_library.h"

namespace nc::fido::webauthnlib {

class WebAuthNDLL final : public nc::library::DynamicLibrary {
public:
    WebAuthNDLL();

    WebAuthNAuthenticatorGetAssertionFunction WebAuthNAuthenticatorGetAssertion = nullptr;
    // Resolved so that a library without it counts as broken; a running assertion is only ever
    // cancelled by the user, in the system's dialog.
    WebAuthNCancelCurrentOperationFunction WebAuthNCancelCurrentOperation = nullptr;
    WebAuthNGetErrorNameFunction WebAuthNGetErrorName = nullptr;
    WebAuthNFreeAssertionFunction WebAuthNFreeAssertion = nullptr;
    WebAuthNGetApiVersionNumberFunction WebAuthNGetApiVersionNumber = nullptr;

protected:
    void resolveFunctions() override;
};

}  // namespace nc::fido::webauthnlib
