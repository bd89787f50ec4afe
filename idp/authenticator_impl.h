// The implementation of nc::Authenticator, shared by the sources of the identity-server client
// only (its endpoint bodies live in idp/endpoints_*.cpp, one file per group of endpoints). Nothing
// outside idp/ and its tests includes this header.
//
// The pieces every endpoint body uses:
//   - slotGuard: runs a body and turns every exception into a program error code, after one ERROR
//     line; each slot opens its DEBUG scope trace and returns slotGuard(...).
//   - AuthenticatorImpl::jsonRequest: signs and sends one REST request, parses the JSON answer
//     and raises the mapped error code of its "status" (idp/json_response.h has JsonResponse).
//   - jsonText / memberText: the text of a JSON member (string as is, boolean, integer, "%f").
//   - AuthenticatorImpl::selectedServer: the server the online check chose (1327 when none).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/message.h"
#include "idp/authenticator.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/tile_lock_check.h"
#include "storage/configuration.h"

namespace nc::http {
class Client;
}

namespace nc::idp_detail {

struct JsonResponse;  // idp/json_response.h

// A new HTTP client for every request and every probe.
using ClientFactory = std::function<std::shared_ptr<http::Client>()>;

// Query parameters, sorted by key; appended to the URL as they are (not encoded).
using QueryMap = std::map<std::string, std::string>;

// Cookies sent back to the server, in order: (name, value).
using CookieList = std::vector<std::pair<std::string, std::string>>;

// ---- Slot guard ---------------------------------------------------------------------------------

// Runs `body` (returning a program error code) and turns an exception into a code: an
// nc::Exception gives its own code (1137 when that is 0, which would read as success), anything
// else 1137; each is logged at ERROR first.
template <typename Body>
std::int32_t slotGuard(Body&& body) noexcept
{
    try {
        return body();
    } catch (const Exception& e) {
        logging::error("Exception caught: (", e.getCode(), ") ", e.what());
        return err::failureCode(e.getCode(), err::QV_EFAIL);
    } catch (const std::exception& e) {
        logging::error("std::exception caught: ", e.what());
        return err::QV_EFAIL;
    } catch (...) {
        logging::error("Unknown exception caught");
        return err::QV_EFAIL;
    }
}

// ---- Request pipeline ---------------------------------------------------------------------------

// "/api/" + version + endpoint path.
std::string makeApiPath(const std::string& version, const std::string& endpointPath);

// method, time stamp, API id and "/" + realm + API path joined by line feeds; for "POST" and "PUT"
// also a line feed and the body text.
std::string makeStringToSign(const std::string& method, const std::string& timestamp,
                             const std::string& apiId, const std::string& realm,
                             const std::string& apiPath, std::string_view body);

// "Basic " + base64(apiId + ":" + base64(HMAC-SHA256 of the string to sign, keyed with the
// hex-decoded secret)). Failures raise nc::Exception (1024, "Authenticator makeAuthHeader").
std::string makeAuthHeader(const std::string& method, const std::string& timestamp,
                           const std::string& apiId, const std::string& apiSecret,
                           const std::string& realm, const std::string& apiPath,
                           std::string_view body);

// The realm of a server URL: its last path segment (the one before a final "/"), or the host with
// its port when the URL has no path. An empty URL or one without "/" raises nc::Exception (1024,
// "parseRealm").
std::string parseRealm(const std::string& host);

// "<product> (<os>; <computer>; <time zone>; <address>; <mac>)". Raises nc::Exception
// ("Authenticator makeUserAgent") with 1327 when the machine has no usable address, and with the
// lookup's own code for other address failures.
std::string makeUserAgent();

// A new random version-4 UUID (lower case).
std::string requestId();
// The one request id of this process, made on first use.
const std::string& processRequestId();

// Appends "Cookie" with the pairs as "name=value" joined by "; " (an empty value for no pairs).
void addCookieHeader(http::Request& request, const CookieList& cookies);

// Appends (name, value) of every "Set-Cookie" header whose first piece is exactly "name=value".
void parseSetCookies(const http::Headers& headers, CookieList* cookies);

// The compact JSON text with the values of the secret keys replaced by "[redacted]"; "" for "";
// "<ERROR: INVALID JSON STRING>" for a text that is not JSON or nests deeper than kMaxJsonDepth
// (idp/json_response.h).
std::string redactJsonForLog(std::string_view text);
// Replaces, at any depth, by "[redacted]" the value of every member named "password", "token",
// "otp", "key", "currentPassword" or "newPassword", of every part of a security key's assertion
// ("authenticatorData", "clientDataJSON", "signature", "userHandle", "rawId"), and the "id" of
// every object whose "type" is "public-key" (a credential id).
void redactSecrets(nlohmann::json& value);

// ---- Answers ------------------------------------------------------------------------------------

// The text of a JSON value: a string as it is, "true"/"false", an integer in decimal, a
// floating-point number in the "%f" form; null, an array or an object raise the JSON library's
// type error.
std::string jsonText(const nlohmann::json& value);
// jsonText of the member `name` when `object` is an object that has it; else "".
std::string memberText(const nlohmann::json& object, const char* name);

// Parses the body of a 200, 400, 404 or 503 answer; a 401 becomes {"status":
// "authentication_error","message":""} without reading the body; any other status, and a body that
// is no JSON, raise nc::Exception (1389, "HTTP_REQUEST").
JsonResponse parseResponse(http::Response response);

// "valid", "found", "success", "verified"; with API v2 also the account states.
bool isSuccessStatus(const std::string& status, bool versionFlag);
// An account state that API v2 answers as an ordinary status: "password_expired", "lock_out",
// "must_change_password".
bool isAccountStatus(const std::string& status);
// One of the 14 verdicts of the adaptive endpoint ("Continue", "HardStop", ...).
bool isAdaptiveVerdict(const std::string& status);
// The program error code of an answer's status: 0 for success.
std::int32_t statusToResult(const std::string& status, bool versionFlag,
                            const std::string& message, std::int32_t httpStatus);

// ---- Endpoint helpers ---------------------------------------------------------------------------

// The user's name for the identity server: the UPN on a computer joined to Azure AD only, else
// the logon name.
std::string userIdOf(const User& user);

// Zeroes every string value of `value` at any depth (request bodies that carry passcodes,
// answers that carry seeds).
void wipeStrings(nlohmann::json& value) noexcept;

// Wipes the string values of a JSON value when the scope ends.
class JsonWipeGuard {
public:
    explicit JsonWipeGuard(nlohmann::json& value) noexcept : value_(value) {}
    ~JsonWipeGuard() { wipeStrings(value_); }
    JsonWipeGuard(const JsonWipeGuard&) = delete;
    JsonWipeGuard& operator=(const JsonWipeGuard&) = delete;

private:
    nlohmann::json& value_;
};

// The RealmWorkflow and SuggestedAction of an adaptive answer's texts (exact match; -1 for any
// other text).
std::int32_t parseRealmWorkflow(const std::string& text);
std::int32_t parseSuggestedAction(const std::string& text);

// ---- Online check -------------------------------------------------------------------------------

// The text with "/" appended unless it is empty or ends in "/" or "\".
std::string withTrailingSlash(const std::string& text);

// Probes one server with a HEAD request on a client from `clientFactory` (made inside the probe,
// so that a client that cannot be built counts as offline). Never throws.
Authenticator::ConnectionStatus checkConnectionStatus(const ClientFactory& clientFactory,
                                                      const Configuration::Api& api,
                                                      std::int32_t timeout) noexcept;

// ---- The client ---------------------------------------------------------------------------------

class AuthenticatorImpl : public Authenticator {
public:
    AuthenticatorImpl(Configuration configuration, ClientFactory clientFactory);
    ~AuthenticatorImpl() override;

    // Online check (authenticator.cpp).
    bool IsOnline() override;
    void InvalidateIsOnlineCache() override;

    // Endpoints, each defined in the file of its group.
    // idp/endpoints_capabilities.cpp
    std::int32_t CheckAPI() override;
    std::int32_t RetrieveCapabilities(const User& user, std::vector<Capability>* capabilities,
                                      bool* cloudComponentError) override;
    // idp/endpoints_accept.cpp
    std::int32_t Invoke(const User& user, const std::string& methodType,
                        const std::string& factorId) override;
    std::int32_t InvokeBiometricAccept(const User& user, const std::string& factorId,
                                       const std::string& clientAddress,
                                       const std::string& biometricType,
                                       std::string* referenceId, std::string* cookie) override;
    std::int32_t InvokeSymbolAccept(const User& user, const std::string& factorId,
                                    const std::string& clientAddress, std::string* referenceId,
                                    SecureBuffer* symbol, std::string* cookie) override;
    std::int32_t InvokePushAccept(const User& user, const std::string& factorId,
                                  const std::string& clientAddress, std::string* referenceId,
                                  std::string* cookie) override;
    std::int32_t InvokeLinkAccept(const User& user, const std::string& linkType,
                                  const std::string& factorId, std::string* referenceId,
                                  std::string* cookie) override;
    std::int32_t CheckPushAccept(const std::string& referenceId, const User& user,
                                 const std::string& cookie, int* acceptResult) override;
    std::int32_t CheckLinkAccept(const std::string& referenceId, const User& user,
                                 const std::string& cookie, int* acceptResult) override;
    // idp/endpoints_validation.cpp
    std::int32_t ValidateOTP(const User& user, const std::string& domain,
                             const SecureBuffer& passcode, bool* valid) override;
    std::int32_t RetrieveOATH(const User& user, const SecureBuffer& password,
                              const SecureBuffer& passcode, const std::string& factorId,
                              OATHSettings* settings, bool* acceptedWithoutSeed) override;
    std::int32_t ValidateOATH(const User& user, const std::string& factorId,
                              const SecureBuffer& passcode, bool* valid) override;
    // idp/endpoints_adaptive.cpp
    std::int32_t QueryAdaptive(const User& user, const std::string& clientAddress,
                               AdaptiveResponse* response) override;
    // idp/endpoints_validation.cpp
    std::int32_t ValidateYubicoOTP(const User& user, const SecureBuffer& passcode,
                                   bool* valid) override;
    std::int32_t ValidateKBQuestion(const User& user, const SecureBuffer& questionId,
                                    const SecureBuffer& answer, bool* valid) override;
    std::int32_t ValidatePIN(const User& user, const SecureBuffer& pin, bool* valid) override;
    // idp/endpoints_fido.cpp
    std::int32_t FidoAssertBegin(const std::string& userId, FidoAssertOptions* options) override;
    std::int32_t FidoAssertFinish(const std::string& userId, const std::string& clientDataJson,
                                  const std::string& authenticatorData,
                                  const std::string& signature, const std::string& credentialId,
                                  const std::string& sessionId, bool* found) override;
    // idp/endpoints_validation.cpp
    std::int32_t SyncHOTPCounter(const User& user, const OATHSettings& settings) override;
    // idp/endpoints_notify.cpp
    std::int32_t NotifyAuthenticationStatus(const User& user, AuthenticationStatus status,
                                            const std::string& methodName) override;

    // The common bodies of the approval requests and polls (idp/endpoints_accept.cpp).
    std::int32_t InvokeAccept(const User& user, const std::string& type,
                              const std::string& factorId, const std::string& clientAddress,
                              const std::string& biometricType, std::string* referenceId,
                              SecureBuffer* symbol, std::string* cookie);
    std::int32_t CheckAccept(const std::string& endpointPath, const User& user,
                             const std::string& cookie, int* acceptResult);
    // After an approval: asks the server to reset the user's throttle counter. A failure is
    // logged at WARN and goes no further.
    void resetThrottle(const std::string& userId) noexcept;

    // Sends a YubiKey passcode, an answer or a PIN to "/auth" and sets `valid` when the server
    // accepts it: only a plain success status counts, never an adaptive verdict, a "not_found"
    // "wrong" answer or a locked or must-change account (idp/endpoints_validation.cpp). The body's
    // secrets are wiped afterwards.
    void submitValue(nlohmann::json body, bool* valid);

    // ---- Request pipeline (request_pipeline.cpp) ----

    // Signs and sends one request to the selected server and returns its parsed answer. `body`
    // null means no body. Unless `statusOptional` is set and the answer has no "status", the
    // answer's status must map to 0, else nc::Exception (that code, "API_REQUEST") is raised.
    // Every failure is raised; nothing is retried.
    JsonResponse jsonRequest(const std::string& endpointPath, const std::string& method,
                             const nlohmann::json& body, bool statusOptional,
                             const QueryMap& query, const CookieList& cookies);

    // The signed request for the selected server (1327 when there is none).
    http::Request MakeRequest(const std::string& method, const std::string& apiPath,
                              const QueryMap& query, const CookieList& cookies,
                              std::string_view bodyText);

    // "/api/" + the configured version + the endpoint path.
    std::string apiPath(const std::string& endpointPath) const;

    // True when the configured API version is 2 or later.
    bool versionFlag() const;

    // ---- Online-check cache ----

    // The server the online check chose, copied under the cache mutex after IsOnline. Raises
    // nc::http::ConnectionException 1327 "No host available, not IsOnline" when the check
    // answers offline or another thread emptied the cache in between.
    ConnectionStatus selectedServer();

    // A copy of the cached answer; empty when none was computed.
    std::optional<ConnectionStatus> cachedConnectionStatus() const;

    // The relying-party id of FIDO2 requests: the host part of the selected server's URL (1327
    // when no server is online, 1325 when its URL cannot be parsed).
    std::string relyingPartyId();

    const Configuration& configuration() const { return configuration_; }

private:
    // The answer of a new computation (IsOnline's slow path, under the compute mutex).
    ConnectionStatus computeConnectionStatus();

    const Configuration configuration_;
    const ClientFactory clientFactory_;
    std::optional<ConnectionStatus> cache_;
    // Held while the probes wait for the servers: a tile lock must not be held to take it.
    WaitingMutex<std::mutex> computeMutex_;
    mutable std::mutex cacheMutex_;
};

}  // namespace nc::idp_detail
