/*
 * Both steps forward to the matching server call and let no WebAuthnException out, so the
 * validators handle a refusal like the end of any other logon attempt.
 */
#include "validators/fido/server_steps.h"

#include "devices/fido/webauthn_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "validators/fido/relying_party.h"

namespace nc::fido {

webauthn::AssertBeginResponse requestAssertionOptions(const std::string& userName)
{
    try {
        return webauthn::assert_begin(userName);
    } catch (const webauthn::WebAuthnException& e) {
        throw AbortLoginException(e.getCode(), e.what());
    }
}

void verifyAssertion(const std::string& userName, const Assertion& assertion)
{
    bool verified = false;
    try {
        verified = webauthn::assert_finish(userName, assertion);
    } catch (const webauthn::WebAuthnException& e) {
        throw AbortLoginException(e.getCode(), e.what());
    }
    // The call itself succeeded here, so there is no server code to pass on.
    if (!verified) throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR, "FIDO validation failed.");
}

}  // namespace nc::fido
