// nc::AcceptableValidator: second factors that the user approves on the phone instead of typing a
// code. "push_accept" (a plain push), "push_accept_symbol" (the app asks for the symbol shown on
// the logon screen), "push_accept_biometric" (approved with the phone's face or fingerprint; the
// token type names which) and "push_accept_link" (a link sent by e-mail or SMS; the token type is
// "email_link" or "sms_link").
//
// The first Validate sends the request; each later one polls the server once and, while the
// answer is still open, waits the poll interval on the machine's steady clock before returning.
// After the poll limit the attempt times out.
#pragma once

#include <memory>
#include <string>

#include "runtime/steady_wait.h"
#include "validators/validator.h"

namespace nc {

class AcceptableValidator : public Validator {
public:
    static const int kPollLimit;            // polls per request: 15
    static const int kPollIntervalSeconds;  // wait after an open answer: 3

    AcceptableValidator(std::shared_ptr<User> user, std::string capabilityId,
                        std::string capabilityType, std::string tokenType);
    ~AcceptableValidator() override;

    int Validate() override;
    // The symbol of a symbol push; anything else throws AbortLoginException 1425.
    SecureBuffer GetData() override;
    // 39 unless waiting for the approval; then 122 with a symbol, 57 for a plain push, else 123.
    int GetMessageCode() override;
    void Reset() override;

    bool isPushToAccept() const;
    bool isSymbolToAccept() const;
    bool isLinkToAccept() const;

protected:
    // Blocks until the machine's steady clock reaches `deadline`, or until Cancel: the pause
    // after an open answer. Tests watch the deadline through it.
    virtual void _waitForNextPoll(SteadyClock::time_point deadline);

private:
    int _sendRequest();
    int _poll();
    int _outcome() const;

    std::string referenceId_;
    SecureBuffer symbol_;
    int acceptResult_ = -1;  // nc::Authenticator::AcceptResult
    int pollCount_ = 0;
    std::string cookie_;     // the server node's cookie, handed back on every poll
};

}  // namespace nc
