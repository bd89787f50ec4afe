// The identity server's own answers to API requests that passed the signature check, and the
// state behind them: the users with their secrets and counters, delivered passcodes, push and
// link references with their approval scripts, FIDO2 sessions and throttle resets. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/testidp/api_route.h"
#include "tools/testidp/server_config.h"
#include "tools/testserver/answer.h"
#include "tools/testserver/recorded_request.h"

namespace qvtestidp {

// An answer with a JSON body.
qvtestserver::Answer jsonAnswer(int status, std::string body);

class IdentityService {
public:
    explicit IdentityService(const ServerConfig& config);

    qvtestserver::Answer answer(const ApiRoute& route,
                                const qvtestserver::RecordedRequest& request);

    void setApprovalScript(const std::string& reference, std::vector<std::string> words);
    std::size_t throttleResets() const;
    std::optional<std::string> deliveredPasscode(const std::string& userId) const;
    std::optional<std::int64_t> oathCounter(const std::string& userId,
                                            const std::string& factorId) const;
    std::optional<std::uint32_t> fidoSignCount(const std::string& userId,
                                               const std::string& credentialId) const;

private:
    struct Reference {
        bool link = false;
        std::string node;  // the INGRESSCOOKIE it was issued with; empty: none
        std::vector<std::string> words;
        std::size_t polls = 0;
    };
    struct FidoSession {
        std::string userId;
        std::string rpId;
        std::string challenge;  // base64url without fill, as the client data carries it
    };
    using Answer = qvtestserver::Answer;
    using Json = nlohmann::json;

    Answer serve(const ApiRoute& route, const qvtestserver::RecordedRequest& request);

    Answer factors(const ApiRoute& route);
    Answer deliverPasscode(const Json& body);
    Answer pushRequest(const Json& body);
    Answer poll(const ApiRoute& route, const qvtestserver::RecordedRequest& request);
    Answer validatePasscode(const Json& body);
    Answer retrieveSeed(const Json& body);
    Answer validateOath(const Json& body);
    Answer validateYubikey(const Json& body);
    Answer validateKba(const Json& body);
    Answer validatePin(const Json& body);
    Answer adaptive(const Json& body);
    Answer fidoBegin(const Json& body);
    Answer fidoComplete(const Json& body);
    Answer hotpCounter(const Json& body);
    Answer throttleReset(const ApiRoute& route, const Json& body,
                         const qvtestserver::RecordedRequest& request);
    Answer authenticated(const Json& body);

    const ServerConfig& config_;
    mutable std::mutex mutex_;
    std::map<std::string, UserConfig> users_;
    std::map<std::string, std::string> delivered_;  // passcode by user id
    std::map<std::string, Reference> references_;
    std::map<std::string, FidoSession> sessions_;  // issued and not yet used, by id
    std::set<std::string> usedSessions_;
    std::size_t throttleResets_ = 0;
};

}  // namespace qvtestidp
