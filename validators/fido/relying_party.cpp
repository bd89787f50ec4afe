/*
 * Makes the two server calls of a FIDO sign-in: one fetches the challenge and the allowed
 * credential ids, the other sends the finished assertion. The client works with plain strings and
 * the rest of the code with wiping buffers, so two small guard classes hold the plain text and
 * wipe it on return and on a throw.
 */
#include "validators/fido/relying_party.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "devices/fido/webauthn_exception.h"
#include "environment/environment.h"
#include "idp/authenticator.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"

namespace nc::fido::webauthn {
namespace {

// The options of one begin answer; the client keeps them as plain text, which is wiped here once
// it has been copied into wiping buffers.
class WipedOptions {
public:
    WipedOptions() = default;
    ~WipedOptions()
    {
        wipe(options.challenge);
        wipe(options.session_id);
        // Bound by reference so that the stored id itself is overwritten; a copy would leave the
        // original in memory.
        for (auto& [id, type] : options.allowCredentials) wipe(id);
    }
    WipedOptions(const WipedOptions&) = delete;
    WipedOptions& operator=(const WipedOptions&) = delete;

    Authenticator::FidoAssertOptions options;

private:
    static void wipe(std::string& text) noexcept { secureZero(text.data(), text.size()); }
};

// The size is passed along, so a value with zero bytes inside is copied whole.
SecureBuffer secureCopy(const std::string& text) { return SecureBuffer(text.data(), text.size()); }

// The comparison is exact: any other spelling is a server the client does not understand.
std::int32_t translateUserVerification(const std::string& text)
{
    if (text == "discouraged") return 0;
    if (text == "preferred") return 1;
    if (text == "required") return 2;
    // An empty value ends here too; there is no default.
    throw Exception(err::GENERIC_ERROR, "translateUserVerification",
                    "Invalid user_verification value");
}

// A plain-text copy of a buffer for the client's call, wiped when it goes.
class PlainCopy {
public:
    // Built from pointer and size, since a signature or other binary value may contain zero bytes
    // that would cut a C string short.
    explicit PlainCopy(const SecureBuffer& buffer) : text_(buffer.c_str(), buffer.size()) {}
    ~PlainCopy() { secureZero(text_.data(), text_.size()); }
    PlainCopy(const PlainCopy&) = delete;
    PlainCopy& operator=(const PlainCopy&) = delete;

    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

}  // namespace

AssertBeginResponse assert_begin(const std::string& userName)
{
    QV_TRACE(logging::DEBUG);
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    // Declared before the request, so the options are wiped even when the call fails or the
    // verification text is refused further down.
    WipedOptions begin;
    const std::int32_t result = authenticator->FidoAssertBegin(userName, &begin.options);
    if (result != err::SUCCESS)
        throw WebAuthnException(result, "assert_begin", "Failed trying to do FIDO init.");

    const Authenticator::FidoAssertOptions& options = begin.options;
    std::vector<SecureBuffer> ids;
    // Reserved up front so that adding ids does not move the buffers already stored.
    ids.reserve(options.allowCredentials.size());
    for (const auto& [id, type] : options.allowCredentials) ids.push_back(secureCopy(id));
    SecureBuffer challenge = secureCopy(options.challenge);
    const std::int32_t userVerification = translateUserVerification(options.userVerification);
    // The result is built before the local options are destroyed, so the session id can still be
    // copied in this statement.
    return AssertBeginResponse(std::move(challenge), options.rpId, userVerification,
                               std::move(ids), secureCopy(options.session_id),
                               static_cast<std::int32_t>(options.timeout));
}

bool assert_finish(const std::string& userName, const Assertion& assertion)
{
    QV_TRACE(logging::DEBUG);
    // The five copies are locals that outlive the request, because text() returns a reference into
    // them and not a copy.
    const PlainCopy clientData(assertion.clientDataJson);
    const PlainCopy authenticatorData(assertion.authenticatorData);
    const PlainCopy signature(assertion.signature);
    const PlainCopy credentialId(assertion.credentialId);
    const PlainCopy sessionId(assertion.sessionId);
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    // A failed call throws, so false means that the request went through and the server's answer
    // did not set the flag.
    bool found = false;
    const std::int32_t result = authenticator->FidoAssertFinish(
        userName, clientData.text(), authenticatorData.text(), signature.text(),
        credentialId.text(), sessionId.text(), &found);
    if (result != err::SUCCESS)
        throw WebAuthnException(result, "assert_finish", "Failed trying to do FIDO finish.");
    return found;
}

}  // namespace nc::fido::webauthn
