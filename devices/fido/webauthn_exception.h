// A failed step of the relying-party side of a FIDO2 assertion (the identity server's begin and
// finish, the client data).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exception.h"

namespace nc::fido::webauthn {

class WebAuthnException : public nc::Exception {
public:
    WebAuthnException(std::int32_t code, const std::string& context, const std::string& text)
        : nc::Exception(code, context, text)
    {
    }
};

}  // namespace nc::fido::webauthn
