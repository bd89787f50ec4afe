/*
 * Obtains an assertion from the operating system's WebAuthn service and returns its binary fields
 * as base64. The library is loaded when the single wrapper is built, and the calls that need it
 * test available_ before using a function pointer. For an assertion, native structures are laid
 * over buffers owned by the request and by local objects, the service is called, a cancel is
 * separated from other failures, and the answer is copied out before the service's memory is given
 * back.
 */
#include "devices/fido/webauthn_wrapper.h"

#include <vector>

#include "devices/fido/webauthn_library.h"
#include "runtime/base64.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"

namespace nc::fido::webauthnlib {
namespace {

constexpr HRESULT CANCELLED_BY_USER = static_cast<HRESULT>(0x800704C7u);  // ERROR_CANCELLED

// The service answers some results as plain Win32 errors; compared as HRESULTs they become
// 0x8007XXXX, as HRESULT_FROM_WIN32 makes them.
HRESULT asHresult(HRESULT result)
{
    // Zero and negative values are HRESULTs already. A positive 1223 (0x4C7) becomes 0x800704C7
    // and so equals CANCELLED_BY_USER.
    if (result <= 0) return result;
    return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(result) & 0xFFFFu));
}

DWORD userVerificationRequirement(std::int32_t userVerification)
{
    switch (userVerification) {
    case 0: return WEBAUTHN_USER_VERIFICATION_REQUIREMENT_DISCOURAGED;
    case 1: return WEBAUTHN_USER_VERIFICATION_REQUIREMENT_PREFERRED;
    case 2: return WEBAUTHN_USER_VERIFICATION_REQUIREMENT_REQUIRED;
    // A number outside 0 to 2 is not refused but passed on as ANY.
    default: return WEBAUTHN_USER_VERIFICATION_REQUIREMENT_ANY;
    }
}

SecureBuffer base64Of(const BYTE* bytes, DWORD length)
{
    // An absent field becomes an empty buffer, and no null pointer is copied from.
    if (bytes == nullptr || length == 0) return {};
    return crypto::base64EncodeSecure(SecureBuffer(bytes, length));  // the copy wipes itself
}

// The allow list of a request: the decoded ids and the structures that point at them.
class AllowList {
public:
    explicit AllowList(const std::vector<SecureBuffer>& ids)
    {
        // The ids arrive as base64 text. Each vector is completed before the next loop takes
        // addresses of its elements; adding to ids_ or credentials_ afterwards could move them and
        // leave the native structures pointing at freed memory.
        for (const SecureBuffer& id : ids) ids_.push_back(crypto::base64DecodeSecure(id));
        for (SecureBuffer& id : ids_)
            credentials_.push_back({WEBAUTHN_CREDENTIAL_EX_CURRENT_VERSION,
                                    static_cast<DWORD>(id.size()), id.data(),
                                    WEBAUTHN_CREDENTIAL_TYPE_PUBLIC_KEY, 0});
        for (WEBAUTHN_CREDENTIAL_EX& credential : credentials_) pointers_.push_back(&credential);
        list_.cCredentials = static_cast<DWORD>(pointers_.size());
        // An empty list is passed as count 0 with a null pointer.
        list_.ppCredentials = pointers_.empty() ? nullptr : pointers_.data();
    }
    // A copy's list_ would still point into the vectors of the object it was copied from.
    AllowList(const AllowList&) = delete;
    AllowList& operator=(const AllowList&) = delete;

    WEBAUTHN_CREDENTIAL_LIST* get() noexcept { return &list_; }

private:
    std::vector<SecureBuffer> ids_;
    std::vector<WEBAUTHN_CREDENTIAL_EX> credentials_;
    std::vector<PWEBAUTHN_CREDENTIAL_EX> pointers_;
    WEBAUTHN_CREDENTIAL_LIST list_{};
};

// The assertion the service handed out, given back exactly once.
class ServiceAssertion {
public:
    // Only a reference is kept, so the library must outlive this object; in get_assertion the
    // wrapper's library_ sees to that.
    explicit ServiceAssertion(const WebAuthNDLL& library) : library_(library) {}
    ~ServiceAssertion()
    {
        if (assertion_ != nullptr) library_.WebAuthNFreeAssertion(assertion_);
    }
    ServiceAssertion(const ServiceAssertion&) = delete;
    ServiceAssertion& operator=(const ServiceAssertion&) = delete;

    PWEBAUTHN_ASSERTION* out() noexcept { return &assertion_; }
    const WEBAUTHN_ASSERTION* get() const noexcept { return assertion_; }

private:
    const WebAuthNDLL& library_;
    PWEBAUTHN_ASSERTION assertion_ = nullptr;
};

}  // namespace

WebAuthnLibException::WebAuthnLibException(std::int32_t code, const std::string& text)
    : nc::Exception(code, "Webauthn lib", text)
{
}

WebAuthnAssertCancelException::WebAuthnAssertCancelException()
    : nc::Exception(err::GENERIC_ERROR, "Webauthn lib", "User cancel assertion")
{
}

const WebAuthNWrapper& WebAuthNWrapper::get_instance()
{
    // The language runs this initialisation once even if several threads arrive together; the
    // others wait for it.
    static const WebAuthNWrapper wrapper;
    return wrapper;
}

WebAuthNWrapper::WebAuthNWrapper()
{
    QV_TRACE(logging::DEBUG);
    _initialize();
}

void WebAuthNWrapper::_initialize()
{
    // A library that cannot be loaded is recorded as unavailable instead of failing the
    // construction. Exceptions of other types still pass through.
    try {
        library_ = library::getOrCreateLibrary<WebAuthNDLL>(library::getLibraryRegistry(),
                                                            "webauthn");
    } catch (const library::UnableToLoadLibrarydException&) {
        library_.reset();
    }
    available_ = library_ != nullptr;
    if (!available_) logging::debug("Uhable to load webauthn lib");
}

std::uint32_t WebAuthNWrapper::get_api_version() const
{
    QV_TRACE(logging::DEBUG);
    if (!available_)
        throw WebAuthnLibException(err::LOGON_FIDO2_NOT_AVAILABLE,
                                   "FIDO2 authenticators not available");
    const DWORD version = library_->WebAuthNGetApiVersionNumber();
    logging::debug("WebauthN version: ", version);
    return version;
}

std::u16string WebAuthNWrapper::get_error_name(HRESULT result) const
{
    if (!available_) {
        logging::error("Weabauthn lib not loaded");
        return {};
    }
    const WCHAR* name = library_->WebAuthNGetErrorName(result);
    // The name is copied into a string of our own; a null name, from which a string cannot be
    // built, gives an empty one.
    return name != nullptr ? std::u16string(name) : std::u16string();
}

Assertion WebAuthNWrapper::get_assertion(const webauthn::AssertBeginResponse& request,
                                         HWND parent) const
{
    QV_TRACE(logging::DEBUG);
    // The system's dialog asks the user for the key and waits for it.
    checkNoTileLockHeld("WebAuthn assertion");
    if (!available_)
        throw WebAuthnLibException(err::LOGON_FIDO2_NOT_AVAILABLE,
                                   "FIDO2 authenticators not available");
    // Held in a local because the service receives a bare pointer to its characters, which must
    // last through the call.
    const std::u16string relyingPartyId = utf8ToWide(request.relyingPartyId);

    // The structure points straight at the request's bytes, and the cast is there because its
    // field is not const. The service hashes these bytes with SHA-256 for the signature.
    WEBAUTHN_CLIENT_DATA clientData{WEBAUTHN_CLIENT_DATA_CURRENT_VERSION,
                                    static_cast<DWORD>(request.clientDataJson.size()),
                                    const_cast<BYTE*>(request.clientDataJson.data()),
                                    WEBAUTHN_HASH_ALGORITHM_SHA_256};
    AllowList allowList(request.allowedCredentialIds);
    // The braces zero the fields not set below, so the options left out reach the service as zero
    // or null.
    WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS options{};
    options.dwVersion = WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_9;
    options.dwTimeoutMilliseconds = static_cast<DWORD>(request.timeoutMs);
    options.dwAuthenticatorAttachment = WEBAUTHN_AUTHENTICATOR_ATTACHMENT_ANY;
    options.dwUserVerificationRequirement = userVerificationRequirement(request.userVerification);
    options.pAllowCredentialList = allowList.get();

    // Created before the call, so an assertion handed out is freed on the throwing paths below
    // too.
    ServiceAssertion assertion(*library_);
    const HRESULT result = library_->WebAuthNAuthenticatorGetAssertion(
        parent, relyingPartyId.c_str(), &clientData, &options, assertion.out());
    const WebAuthnError error(result, wideToUtf8(get_error_name(result)));

    const HRESULT asResult = asHresult(result);
    // A cancel can come as ERROR_CANCELLED or as NTE_USER_CANCELLED. Both are tested before the
    // general failure, which would otherwise report the user's choice as an error.
    if (asResult == CANCELLED_BY_USER || asResult == NTE_USER_CANCELLED)
        throw WebAuthnAssertCancelException();
    // The null test also stops a non-negative result that came without an assertion, which is
    // dereferenced below.
    if (result < 0 || assertion.get() == nullptr) {
        logging::error("WebAuthNAuthenticatorGetAssertion fails: ", error.toString());
        throw WebAuthnLibException(err::QV_EFAIL, error.toString());
    }

    const WEBAUTHN_ASSERTION& answer = *assertion.get();
    Assertion out;
    // Encoding makes copies, needed because the service's assertion is freed when this function
    // returns.
    out.credentialId = base64Of(answer.Credential.pbId, answer.Credential.cbId);
    out.authenticatorData = base64Of(answer.pbAuthenticatorData, answer.cbAuthenticatorData);
    // Taken from the request, since the signature covers the hash of exactly these bytes; JSON
    // built anew could differ and fail verification.
    out.clientDataJson = crypto::base64EncodeSecure(request.clientDataJson);
    out.signature = base64Of(answer.pbSignature, answer.cbSignature);
    out.sessionId = request.sessionId;
    return out;
}

}  // namespace nc::fido::webauthnlib
