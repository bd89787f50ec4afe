// nc::Authenticator: the identity-server client. The process holds one instance (made by
// nc::createAuthenticator from the configuration when the environment is built); tiles, the login
// flow and the validators reach the identity server only through it.
//
// Every operation from CheckAPI on sends one signed REST request (two for an accepted approval
// poll), never throws, and returns a program error code: 0 success; 1046 an input was missing and
// nothing was sent; 1326, 1327, 1328, 1337 no server could be reached (nc::err::isConnectivityError,
// the caller's offline path); 1137 an unexpected failure such as a malformed answer; any other
// code a refusal or error of the server (1338, 1375..1392) or of the transport (1325..1336).
// All operations may be called from several threads at once.
//
// The header stays light: it is included wherever the client is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/secure_buffer.h"
#include "user_records/capability/capability.h"

namespace nc {

struct Configuration;
struct OATHSettings;
class User;

class Authenticator {
public:
    // The result of probing one server. The cached one names the server, API id and secret that
    // every request is signed with. The secret must never be logged.
    struct ConnectionStatus {
        bool online = false;
        std::string apiId;
        std::string apiSecret;        // hexadecimal text, the HMAC key
        std::string host;             // the server URL exactly as configured
        std::string reason;           // reason phrase of the probe's answer; empty without one
        std::int32_t httpStatus = 0;  // 0 when there was no answer
    };

    // State of a push or link approval, read from a poll answer. kAcceptPending and
    // kAcceptUnknown mean that the decision is still open.
    enum AcceptResult : std::int32_t {
        kAcceptUnknown = -1,  // a message the client does not know
        kAcceptAccepted = 0,  // "ACCEPTED"
        kAcceptDenied = 1,    // "DENIED"
        kAcceptExpired = 2,   // "EXPIRED"
        kAcceptFailed = 3,    // "FAILED"
        kAcceptPending = 4,   // "PENDING"
        kAcceptWrong = 5,     // "WRONG": a wrong answer on the phone
    };

    // The assertion options of a FIDO2 sign-in, as the begin answer gives them.
    struct FidoAssertOptions {
        std::vector<std::pair<std::string, std::string>> allowCredentials;  // (id, type)
        std::string challenge;                                             // as sent, not decoded
        std::string rpId;
        std::string userVerification;  // "discouraged", "preferred" or "required"
        std::string session_id;
        std::int64_t timeout = 0;
    };

    // How the realm signs users in ("realm_workflow" of the adaptive answer).
    enum RealmWorkflow : std::int32_t {
        kWorkflowUnknown = -1,
        kWorkflowUser2faPassword = 0,         // "username_2ndfactor_password"
        kWorkflowUserPassword = 1,            // "username_password"
        kWorkflow2fa = 2,                     // "2ndfactor"
        kWorkflowUserAndPassword2fa = 3,      // "usernamepassword_2ndfactor"
        kWorkflowUserAndPassword = 4,         // "usernamepassword"
        kWorkflowPersistentToken = 5,         // "persistent_token"
    };

    // What the server suggests the logon requires ("suggested_action" of the adaptive answer).
    enum SuggestedAction : std::int32_t {
        kActionUnknown = -1,
        kAction2faPassword = 0,  // "2ndfactor_password"
        kActionPassword = 1,     // "password"
        kAction2fa = 2,          // "2ndfactor"
        kActionNone = 3,         // "none"
        kActionStop = 4,         // "stop"
        kActionRedirect = 5,     // "redirect"
    };

    // The adaptive verdict on a user. A new record holds -1, -1 and empty texts.
    struct AdaptiveResponse {
        std::int32_t realmWorkflow = kWorkflowUnknown;    // a RealmWorkflow
        std::int32_t suggestedAction = kActionUnknown;    // a SuggestedAction
        std::string status;                               // the verdict text
        std::string message;
        std::string redirectUrl;                          // empty when not given
    };

    // The end of a logon attempt, reported to the server.
    enum AuthenticationStatus : std::int32_t {
        kAuthInvalid = 0,  // never sent
        kAuthSuccess = 1,
        kAuthCancelled = 2,
        kAuthAborted = 3,
    };

    virtual ~Authenticator();

    // True when a server is reachable; the answer (and the server chosen) is cached until
    // InvalidateIsOnlineCache. Throws only when a thread cannot be started. A call that may wait
    // (for the probe, or for the thread that sends it), so never under a tile lock, even when
    // the cache answers.
    virtual bool IsOnline() = 0;
    virtual void InvalidateIsOnlineCache() = 0;

    // 0 when the realm's REST API answers, 1329 when it is switched off.
    virtual std::int32_t CheckAPI() = 0;

    // The user's second-factor methods, sorted by name; the flag tells whether the server's cloud
    // components failed while listing them. On failure the list must not be used.
    virtual std::int32_t RetrieveCapabilities(const User& user,
                                              std::vector<Capability>* capabilities,
                                              bool* cloudComponentError) = 0;

    // Asks the server to deliver a passcode by the method ("call", "sms", "email", ...).
    virtual std::int32_t Invoke(const User& user, const std::string& methodType,
                                const std::string& factorId) = 0;

    // Approval requests. Each returns the reference id to poll with and, in `cookie`, the node
    // cookie to hand back on every poll.
    virtual std::int32_t InvokeBiometricAccept(const User& user, const std::string& factorId,
                                               const std::string& clientAddress,
                                               const std::string& biometricType,
                                               std::string* referenceId, std::string* cookie) = 0;
    virtual std::int32_t InvokeSymbolAccept(const User& user, const std::string& factorId,
                                            const std::string& clientAddress,
                                            std::string* referenceId, SecureBuffer* symbol,
                                            std::string* cookie) = 0;
    virtual std::int32_t InvokePushAccept(const User& user, const std::string& factorId,
                                          const std::string& clientAddress,
                                          std::string* referenceId, std::string* cookie) = 0;
    virtual std::int32_t InvokeLinkAccept(const User& user, const std::string& linkType,
                                          const std::string& factorId, std::string* referenceId,
                                          std::string* cookie) = 0;

    // One poll of an approval; `acceptResult` receives an AcceptResult value.
    virtual std::int32_t CheckPushAccept(const std::string& referenceId, const User& user,
                                         const std::string& cookie, int* acceptResult) = 0;
    virtual std::int32_t CheckLinkAccept(const std::string& referenceId, const User& user,
                                         const std::string& cookie, int* acceptResult) = 0;

    // Passcode, seed and answer checks. A refused value gives 0 with `valid` false where the
    // endpoint says so.
    virtual std::int32_t ValidateOTP(const User& user, const std::string& domain,
                                     const SecureBuffer& passcode, bool* valid) = 0;
    virtual std::int32_t RetrieveOATH(const User& user, const SecureBuffer& password,
                                      const SecureBuffer& passcode, const std::string& factorId,
                                      OATHSettings* settings, bool* acceptedWithoutSeed) = 0;
    virtual std::int32_t ValidateOATH(const User& user, const std::string& factorId,
                                      const SecureBuffer& passcode, bool* valid) = 0;

    // The adaptive verdict on the user; the record is left unchanged on failure.
    virtual std::int32_t QueryAdaptive(const User& user, const std::string& clientAddress,
                                       AdaptiveResponse* response) = 0;

    virtual std::int32_t ValidateYubicoOTP(const User& user, const SecureBuffer& passcode,
                                           bool* valid) = 0;
    virtual std::int32_t ValidateKBQuestion(const User& user, const SecureBuffer& questionId,
                                            const SecureBuffer& answer, bool* valid) = 0;
    virtual std::int32_t ValidatePIN(const User& user, const SecureBuffer& pin, bool* valid) = 0;

    // The two server halves of a FIDO2 assertion. The user is the name the FIDO2 code worked out;
    // the four assertion texts are standard base64.
    virtual std::int32_t FidoAssertBegin(const std::string& userId,
                                         FidoAssertOptions* options) = 0;
    virtual std::int32_t FidoAssertFinish(const std::string& userId,
                                          const std::string& clientDataJson,
                                          const std::string& authenticatorData,
                                          const std::string& signature,
                                          const std::string& credentialId,
                                          const std::string& sessionId, bool* found) = 0;

    // Tells the server the HOTP counter that the cached seed has reached.
    virtual std::int32_t SyncHOTPCounter(const User& user, const OATHSettings& settings) = 0;

    // Reports how a logon attempt ended and with which method ("PUSHACCEPT", "NONE", ...).
    virtual std::int32_t NotifyAuthenticationStatus(const User& user,
                                                    AuthenticationStatus status,
                                                    const std::string& methodName) = 0;
};

// The client for these settings. Sends nothing: an empty or unreachable server list shows only in
// the online check.
std::shared_ptr<Authenticator> createAuthenticator(const Configuration& configuration);

}  // namespace nc
