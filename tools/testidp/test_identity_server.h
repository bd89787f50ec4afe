// A test identity server: the identity server's signed REST API over HTTPS (TLS 1.2) or plain
// HTTP on 127.0.0.1, on top of the scriptable test server.
//
// It answers the online probe (HEAD on the URL's path), checks the signature and the headers of
// every API request, and serves the endpoints from its configuration: factor lists, passcode
// delivery and validation, push and link requests with their approval scripts, OATH passcodes
// (TOTP and HOTP) and seeds, YubiKey codes, security answers, PINs, the adaptive verdict, FIDO2
// assertions, HOTP counter synchronisation, throttle resets and login results; and, outside the
// API, the password-reset page a browser opens (reset_page.h). Tests replace the
// answer of any endpoint, for some calls or for all, and read every request with what the server
// made of it.
//
//     qvtestidp::TestIdentityServer server(config, tlsIdentity);
//     ... client configured with server.baseUrl() ...
//     server.setEndpointAnswer(qvtestidp::Endpoint::Factors, answer503, 1);
//     server.requests(); server.headCount(); server.throttleResets();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/testidp/server_config.h"
#include "tools/testserver/answer.h"
#include "tools/testserver/recorded_request.h"
#include "tools/testserver/tls_identity.h"

namespace qvtestidp {

enum class Endpoint {
    Probe,             // HEAD on the URL's path
    Factors,           // GET  /users/<user>/factors
    DeliverPasscode,   // POST /auth, type call, sms, email, push or help_desk
    PushRequest,       // POST /auth, type push_accept(_symbol, _biometric), email_link or sms_link
    PushPoll,          // GET  /auth/<reference>
    LinkPoll,          // GET  /auth/link/<reference>
    ValidatePasscode,  // POST /otp/validate
    RetrieveSeed,      // POST /oath
    ValidateOath,      // POST /auth, type oath
    ValidateYubikey,   // POST /auth, type yubikey
    ValidateKba,       // POST /auth, type kba
    ValidatePin,       // POST /auth, type pin
    Adaptive,          // POST /adaptauth
    FidoBegin,         // POST /fido/login/begin
    FidoComplete,      // POST /fido/login/complete
    HotpCounter,       // POST /hotpcounter
    ThrottleReset,     // PUT  /users/<user>/throttle
    Authenticated,     // POST /authenticated
    ResetPage,         // GET and POST <url path>/sspr: the reset page, outside the API (unsigned)
    Unknown,           // anything else (answered 404, or 400 for a POST /auth it cannot read)
};

const char* endpointName(Endpoint endpoint);
// The endpoint of that name; nothing for a name endpointName does not give.
std::optional<Endpoint> endpointNamed(std::string_view name);

// One request as the server took it.
struct RequestRecord {
    qvtestserver::RecordedRequest request;
    Endpoint endpoint = Endpoint::Unknown;
    // Whether the signature and header checks ran (every request under "<path>/api/"), and why
    // they refused the request (empty: they passed).
    bool checked = false;
    std::string refusal;
    std::string apiId;  // from the Authorization header, when it could be read
    // The status answered; 0 when the connection was closed without an answer or raw bytes went.
    int status = 0;
    bool scripted = false;  // answered by a test's script instead of the server's own logic
    // The real monotonic time the server spent answering: from the end of the request to the end
    // of the answer (its last byte written, or the connection closed in its place). Empty until
    // the answer is over.
    std::optional<std::chrono::nanoseconds> timeSpent;

    bool verified() const { return checked && refusal.empty(); }
};

// What a script sees of a request it answers.
class Exchange {
public:
    Exchange(const qvtestserver::RecordedRequest& request, Endpoint endpoint,
             std::function<qvtestserver::Answer()> normal)
        : request_(request), endpoint_(endpoint), normal_(std::move(normal))
    {
    }

    const qvtestserver::RecordedRequest& request() const { return request_; }
    Endpoint endpoint() const { return endpoint_; }
    // The answer the server gives without the script, with its effects (a reference issued, a
    // counter moved, a passcode consumed); call it at most once.
    qvtestserver::Answer normalAnswer() const { return normal_(); }

private:
    const qvtestserver::RecordedRequest& request_;
    Endpoint endpoint_;
    std::function<qvtestserver::Answer()> normal_;
};

using AnswerScript = std::function<qvtestserver::Answer(const Exchange&)>;

inline constexpr int kAlways = -1;

class TestIdentityServer {
public:
    // HTTPS (TLS 1.2) with `tls`, or plain HTTP without it, on `port` of 127.0.0.1 (0: an
    // ephemeral port). Throws std::runtime_error when it cannot listen or `tls` is unusable.
    TestIdentityServer(ServerConfig config, const qvtestserver::TlsIdentity& tls,
                       std::uint16_t port = 0);
    explicit TestIdentityServer(ServerConfig config, std::uint16_t port = 0);
    ~TestIdentityServer();
    TestIdentityServer(const TestIdentityServer&) = delete;
    TestIdentityServer& operator=(const TestIdentityServer&) = delete;

    std::uint16_t port() const;
    // The URL clients are configured with: "https://<host>:<port><urlPath>".
    std::string baseUrl() const;
    // The realm requests are signed with.
    std::string realm() const;

    // Answers calls of `endpoint` with `answer` (`times` calls, or all of them with kAlways),
    // after the signature check passed, instead of the server's own answer; the probe needs no
    // signature. Scripts of one endpoint apply in the order they were set.
    void setEndpointAnswer(Endpoint endpoint, qvtestserver::Answer answer, int times = kAlways);
    void setEndpointScript(Endpoint endpoint, AnswerScript script, int times = kAlways);
    void clearEndpointScripts();

    // Replaces the poll answers of an issued push or link reference, from its next poll on; the
    // last one repeats. Throws std::invalid_argument for an unknown reference or no words.
    void setApprovalScript(const std::string& reference, std::vector<std::string> words);

    // A request is recorded when it has been read; its time spent once its answer is over.
    std::vector<RequestRecord> requests() const;
    // Whether `count` requests have been recorded, waiting up to `timeout` for them.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Whether `count` recorded requests have been answered (their time spent known), waiting up
    // to `timeout` for them.
    bool waitForAnswers(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();

    // Probe HEADs received, scripted ones included.
    std::size_t headCount() const;
    // Throttle resets answered as done.
    std::size_t throttleResets() const;
    // The passcode last delivered to the user and not yet used.
    std::optional<std::string> deliveredPasscode(const std::string& userId) const;
    // The counter of a user's HOTP seed as it stands now.
    std::optional<std::int64_t> oathCounter(const std::string& userId,
                                            const std::string& factorId) const;
    // The signature counter a user's FIDO2 credential (its id in base64, as configured) stands at
    // now: the configured one until an assertion is accepted.
    std::optional<std::uint32_t> fidoSignCount(const std::string& userId,
                                               const std::string& credentialId) const;

    // Called with each request once its answer is over (its time spent known), on a server
    // thread; empty: nobody.
    void setObserver(std::function<void(const RequestRecord&)> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvtestidp
