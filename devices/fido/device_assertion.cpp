/*
 * Carries out an assertion on a key through libfido2. assert_get fills a libfido2 assertion with
 * the relying party, the allowed credentials and the client data hash, hands it to the device,
 * then encodes the first statement as base64 into an Assertion. Failed libfido2 calls are logged
 * and thrown, and the holder frees the native structure as the stack unwinds.
 */
#include "devices/fido/device_assertion.h"

#include <fido.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "devices/fido/authenticator_data.h"
#include "devices/fido/fido2_device.h"
#include "devices/fido/fido_exception.h"
#include "devices/fido/fido_init.h"
#include "runtime/base64.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace nc::fido::webauthn {
namespace {

constexpr const char* GET_ASSERT = "fido_dev_get_assert";

// Frees the libfido2 assertion on every way out.
class AssertionHolder {
public:
    AssertionHolder()
    {
        // The library is initialised before the first libfido2 call made here.
        detail::initialiseFidoLibrary();
        assertion_ = fido_assert_new();
        // A failed allocation comes with no libfido2 result code, so FIDO_OK is passed along with
        // the message. The destructor does not run after this throw, and there is nothing to free.
        if (assertion_ == nullptr)
            throwFidoException("fido_assert_new", FIDO_OK, "Unable to create assertion structure");
    }
    ~AssertionHolder() { fido_assert_free(&assertion_); }
    AssertionHolder(const AssertionHolder&) = delete;
    AssertionHolder& operator=(const AssertionHolder&) = delete;

    fido_assert_t* get() const noexcept { return assertion_; }

private:
    fido_assert_t* assertion_ = nullptr;
};

// Returns quietly on FIDO_OK; otherwise logs the code and throws, so callers can run libfido2
// setters in sequence without testing results themselves.
void failOn(int result, const char* function, const char* message)
{
    if (result == FIDO_OK) return;
    logFidoError(result, function);
    throwFidoException(function, result, message);
}

void setClientDataHash(fido_assert_t* assertion, const SecureBuffer& clientDataJson)
{
    std::array<unsigned char, 32> hash{};
    unsigned int length = 0;
    // The key gets the 32-byte SHA-256 of the JSON, not the text, so the result must later carry
    // exactly the same JSON bytes.
    if (EVP_Digest(clientDataJson.data(), clientDataJson.size(), hash.data(), &length,
                   EVP_sha256(), nullptr) != 1 ||
        length != hash.size())
        throwFidoException("set_clientdata_hash", FIDO_OK, "SHA256 failed.");
    failOn(fido_assert_set_clientdata_hash(assertion, hash.data(), hash.size()),
           "fido_assert_set_clientdata_hash", "Unable to set client data hash");
}

SecureBuffer base64Of(const unsigned char* bytes, std::size_t length)
{
    // Missing input becomes an empty result, which refuseIncomplete later detects for the
    // signature.
    if (bytes == nullptr || length == 0) return {};
    return crypto::base64EncodeSecure(SecureBuffer(bytes, length));
}

// libfido2 answers a getAssertion map without authenticator data or signature as a success; such
// an assertion never verifies, so the key's answer is refused here rather than by the server.
void refuseIncomplete(const Assertion& assertion)
{
    const char* missing = assertion.authenticatorData.empty() ? "authenticator data"
                          : assertion.signature.empty()       ? "signature"
                                                              : nullptr;
    if (missing == nullptr) return;
    const std::string message = std::string("Assertion without ") + missing;
    logging::error("FidoException: ", GET_ASSERT, "  ", message);
    throw FidoIncompleteAssertionEx(GET_ASSERT, message);
}

}  // namespace

Assertion assert_get(const AssertBeginResponse& request, Fido2Device& device,
                     const SecureBuffer& pin)
{
    QV_TRACE(logging::DEBUG);
    const AssertionHolder assertion;
    failOn(fido_assert_set_rp(assertion.get(), request.relyingPartyId.c_str()),
           "fido_assert_set_rp", "Unable to set relying party");
    // With an empty list no credential is named, and the key looks among its resident ones.
    for (const SecureBuffer& id : request.allowedCredentialIds) {
        const SecureBuffer bytes = crypto::base64DecodeSecure(id);
        failOn(fido_assert_allow_cred(assertion.get(), bytes.data(), bytes.size()),
               "fido_assert_allow_cred", "Unable to set credential ID");
    }
    setClientDataHash(assertion.get(), request.clientDataJson);

    // The assertion must be fully prepared by now; after the call it holds the key's answer.
    device.get_assert(assertion.get(), pin);

    // Several resident credentials give several statements; the first one answers.
    Assertion result;
    result.credentialId =
        base64Of(fido_assert_id_ptr(assertion.get(), 0), fido_assert_id_len(assertion.get(), 0));
    // The authenticator data is the one part that arrives wrapped in CBOR, so it is unwrapped
    // before encoding.
    result.authenticatorData = crypto::base64EncodeSecure(detail::unwrapAuthenticatorData(
        fido_assert_authdata_ptr(assertion.get(), 0), fido_assert_authdata_len(assertion.get(), 0)));
    result.clientDataJson = crypto::base64EncodeSecure(request.clientDataJson);
    result.signature =
        base64Of(fido_assert_sig_ptr(assertion.get(), 0), fido_assert_sig_len(assertion.get(), 0));
    result.sessionId = request.sessionId;
    refuseIncomplete(result);
    return result;
}

void cancel(Fido2Device& device)
{
    QV_TRACE(logging::DEBUG);
    device.cancel();
}

}  // namespace nc::fido::webauthn
