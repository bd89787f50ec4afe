/*
 * Runs one phone approval as a small state machine, one step for each Validate call: send the
 * request, poll for the answer, report the outcome. The request fills the reference id and the
 * cookie, each poll hands them back and stores the answer in acceptResult_, and the last step
 * turns that answer into Done or an exception. The step moves on only after its request has
 * succeeded, so a throw leaves it where it was. Server calls and pauses both go through
 * cancellable helpers of the base.
 */
#include "validators/acceptable_validator.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/steady_wait.h"
#include "runtime/sysinfo.h"
#include "user_records/user/user.h"

namespace nc {

// With 15 polls and a pause of 3 seconds after each open answer, the pauses add up to 45 seconds
// at most, and the time of the requests comes on top.
const int AcceptableValidator::kPollLimit = 15;
const int AcceptableValidator::kPollIntervalSeconds = 3;

namespace {

constexpr std::int32_t kInternalError = 1425;
constexpr std::int32_t kTimedOut = 1426;
constexpr std::int32_t kInvalid = 1438;
constexpr std::int32_t kRejected = 1433;
// Compared with the code of a failed poll: among the connectivity errors of a link request, this
// one ends as 1426 and not as a connection problem.
constexpr std::int32_t kTransportTimeout = 1337;

constexpr int kSymbolMessage = 122;     // "Tap '%s' character on your %s"
constexpr int kPushMessage = 57;        // "Please approve the login notification on %s"
constexpr int kBiometricMessage = 123;  // "Please use %s recognition to approve ..."

// An error of the server or the transport, in the words of the error table, ends the attempt.
[[noreturn]] void throwRequestFailure(std::int32_t code, const std::string& text)
{
    // The code and text thrown are those the wrapper reports, not the raw arguments.
    const WrappedException wrapped(code, text);
    throw AbortLoginException(wrapped.getCode(), wrapped.what());
}

}  // namespace

AcceptableValidator::AcceptableValidator(std::shared_ptr<User> user, std::string capabilityId,
                                         std::string capabilityType, std::string tokenType)
        : Validator(std::move(user), std::move(capabilityId), std::move(capabilityType),
                    std::move(tokenType))
{
}

AcceptableValidator::~AcceptableValidator() = default;  // the symbol wipes itself

bool AcceptableValidator::isPushToAccept() const
{
    // The whole string is compared, so "push_accept_symbol" does not count as a plain push. The
    // biometric type has no such test of its own and is compared in _sendRequest.
    return capabilityType_ == "push_accept";
}

bool AcceptableValidator::isSymbolToAccept() const
{
    return capabilityType_ == "push_accept_symbol";
}

bool AcceptableValidator::isLinkToAccept() const
{
    return capabilityType_ == "push_accept_link";
}

int AcceptableValidator::Validate()
{
    QV_TRACE(logging::DEBUG);
    Validator::Validate();
    // One call does one step, so the caller has to keep calling. For an approval found by the
    // first poll, the first call sends and returns Waiting, the second returns Ready and the third
    // returns Done.
    switch (step_.load()) {
    case Initial: return _sendRequest();
    case WaitingForAccept: return _poll();
    case CheckAcceptFinished: return _outcome();
    default: _throwInvalidStep("AcceptableValidator");
    }
}

int AcceptableValidator::_sendRequest()
{
    std::string address;
    // A missing local address does not stop the logon: the request goes out with an empty one. The
    // link request does not use it at all.
    if (const std::int32_t failure = sysinfo::GetLocalNetworkAddress(&address); failure != 0) {
        logging::error("Unable to retrieve local IP: ", failure);
        address.clear();
    }

    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    // Set by the branch that sends the request and read afterwards only when the code is not zero.
    std::string failureText;
    // A cancel meanwhile gives the request up: a replaced attempt does not wait for the server,
    // and its phone is not asked for anything more.
    const std::int32_t code = _cancellableRequest([&]() -> std::int32_t {
        if (isSymbolToAccept()) {
            failureText = "Failed to send symbol to accept notification.";
            return authenticator->InvokeSymbolAccept(*user_, capabilityId_, address, &referenceId_,
                                                     &symbol_, &cookie_);
        }
        if (isPushToAccept()) {
            failureText = "Failed to send push to accept notification.";
            return authenticator->InvokePushAccept(*user_, capabilityId_, address, &referenceId_,
                                                   &cookie_);
        }
        if (isLinkToAccept()) {
            failureText = "Failed to send link to accept notification.";
            return authenticator->InvokeLinkAccept(*user_, tokenType_, capabilityId_,
                                                   &referenceId_, &cookie_);
        }
        if (capabilityType_ == "push_accept_biometric") {
            failureText = "Failed to send push to accept notification.";
            return authenticator->InvokeBiometricAccept(*user_, capabilityId_, address,
                                                        tokenType_, &referenceId_, &cookie_);
        }
        throw AbortLoginException(kInternalError,
                                  "Only push to accept, symbol to accept, biometric to accept and "
                                  "link to accept are supported.");
    });
    if (code != 0) throwRequestFailure(code, failureText);

    // Stored only after success, because from here on Validate polls with the reference id and
    // cookie just received.
    step_.store(WaitingForAccept);
    return isSymbolToAccept() ? WaitingWithSymbol : Waiting;
}

int AcceptableValidator::_poll()
{
    // Tested before counting, so polls 1 to 15 run and the sixteenth attempt throws without asking
    // the server. Polls that end in an error count too, which keeps a failing server from being
    // asked forever.
    if (pollCount_ >= kPollLimit) throw AbortLoginException(kTimedOut, "Push notification timed out.");
    ++pollCount_;

    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    const std::int32_t code = _cancellableRequest([&] {
        return isLinkToAccept()
                       ? authenticator->CheckLinkAccept(referenceId_, *user_, cookie_, &acceptResult_)
                       : authenticator->CheckPushAccept(referenceId_, *user_, cookie_, &acceptResult_);
    });
    if (code != 0) {
        // Connectivity errors end the attempt. Any other error code is only logged and handled
        // like an open answer: pause, then poll again while the limit allows.
        if (err::isConnectivityError(code)) {
            if (isLinkToAccept() && code == kTransportTimeout) {
                throw AbortLoginException(kTimedOut, "Link to accept timed out.");
            }
            throw AbortLoginException(code, "Connection problem.");
        }
        logging::error("Unable to check if notification was accepted: ", code);
    } else if (acceptResult_ != Authenticator::kAcceptPending &&
               acceptResult_ != Authenticator::kAcceptUnknown) {
        // Any answer other than pending or unknown ends the polling, a denial included. Ready is
        // returned without a pause, and the next Validate judges the answer.
        step_.store(CheckAcceptFinished);
        return Ready;
    }

    // The deadline counts from the end of the request, so a slow server does not shorten the
    // pause.
    _waitForNextPoll(steadyDeadline(SteadyClock::now(), kPollIntervalSeconds));
    return isSymbolToAccept() ? WaitingWithSymbol : Waiting;
}

// Only a Cancel ends the wait earlier: a replaced attempt does not sit it out.
void AcceptableValidator::_waitForNextPoll(SteadyClock::time_point deadline)
{
    _pauseUntil(deadline);
}

int AcceptableValidator::_outcome() const
{
    // Denied and wrong answers raise FailLoginException, while every other unsuccessful result
    // raises AbortLoginException. _poll does not move on for pending or unknown, so those two
    // cases only guard against a step reached in another way.
    switch (acceptResult_) {
    case Authenticator::kAcceptAccepted:
        return Done;
    case Authenticator::kAcceptExpired:
    case Authenticator::kAcceptPending:
        throw AbortLoginException(kTimedOut, "Push notification timed out.");
    case Authenticator::kAcceptFailed:
    case Authenticator::kAcceptUnknown:
        throw AbortLoginException(kInvalid, "Push notification was invalid or failed.");
    case Authenticator::kAcceptDenied:
    case Authenticator::kAcceptWrong:
        throw FailLoginException(kRejected, "Push notification was rejected or invalid.");
    default:
        throw AbortLoginException(kInternalError,
                                  "Push notification response value was not expected.");
    }
}

SecureBuffer AcceptableValidator::GetData()
{
    QV_TRACE(logging::DEBUG);
    // Returned by value, so the caller owns a copy and symbol_ stays in place for GetMessageCode.
    if (isSymbolToAccept() && !symbol_.empty()) return symbol_;
    throw AbortLoginException(kInternalError,
                              std::string("There is no message for this scenario: isSymbolToAccept=") +
                                      (isSymbolToAccept() ? "1" : "0") + " symbol=" +
                                      symbol_.c_str() + " isPushToAccept=" +
                                      (isPushToAccept() ? "1" : "0") + ".");
}

int AcceptableValidator::GetMessageCode()
{
    QV_TRACE(logging::DEBUG);
    // Once an answer has come the step is CheckAcceptFinished, so the base's code is used again,
    // as it was before the request.
    if (step_.load() != WaitingForAccept) return Validator::GetMessageCode();
    if (!symbol_.empty()) return kSymbolMessage;
    if (isPushToAccept()) return kPushMessage;
    return kBiometricMessage;
}

void AcceptableValidator::Reset()
{
    QV_TRACE(logging::DEBUG);
    Validator::Reset();
    referenceId_.clear();
    cookie_.clear();
    symbol_ = SecureBuffer();
    acceptResult_ = Authenticator::kAcceptUnknown;
    // Gives the next request its full 15 polls; with the old count kept, a validator that had
    // timed out would time out again on its next poll.
    pollCount_ = 0;
}

}  // namespace nc
