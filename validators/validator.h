// nc::Validator: one second factor of one logon attempt. The multi-factor tile makes one through
// nc::GetValidatorForCapability when the user submits, hands it what the user typed through the
// setters, and calls Validate until it answers Done or throws. Each method (push approval, a
// delivered passcode, security questions, PIN, YubiKey, OATH) is a subclass; the tile learns what
// to show while waiting only through the virtual operations below.
//
// A refused factor is never a return value: a wrong input or a refusal is thrown as
// nc::FailLoginException, anything else that ends the attempt as nc::AbortLoginException.
//
// Every secret (passwords, one-time code, answers, question ids) lives in a SecureBuffer, which
// wipes its bytes on reassignment and destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/request_cancel.h"
#include "runtime/secure_buffer.h"
#include "runtime/steady_wait.h"

namespace nc {

class User;

class Validator {
public:
    // Position in a subclass's step machine; each subclass uses a subset.
    enum Step : std::int32_t {
        Initial = 0,
        WaitingForAccept = 1,            // push approval sent, polling
        CheckAcceptFinished = 2,         // an approval (or a FIDO2 assertion) came back
        Invoked = 3,                     // a passcode was delivered; FIDO2: keys found
        WaitingForDeviceSelection = 4,   // FIDO2 on local keys
        PinRequired = 5,                 // FIDO2 on local keys
        WaitingForAssert = 6,            // FIDO2
        WaitingForAuth = 7,              // FIDO2
        WaitingForDeviceConnection = 8,  // FIDO2 on local keys, no key found
        WaitingForAnswers = 9,           // security questions shown, answers awaited
    };

    // What Validate answers.
    enum Result : int {
        Done = 0,               // the second factor is satisfied
        WaitingWithSymbol = 1,  // not finished, a symbol is available through GetData
        Waiting = 2,            // not finished; a polling validator has already waited
        Ready = 3,              // the outcome is known or the next step can run at once
        InputRequired = 4,      // the tile must collect input and call again
    };

    // A validator with empty capability strings (the placeholder and the FIDO2 validators).
    explicit Validator(std::shared_ptr<User> user);
    Validator(std::shared_ptr<User> user, std::string capabilityId, std::string capabilityType,
              std::string tokenType);
    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    // Wipes the secrets and releases the user.
    virtual ~Validator();

    // The base checks the capability data (AbortLoginException 1430 "Capability data is
    // incomplete." when the id or the type is empty, or the type is "oath" without a token type)
    // and answers Done. Subclasses call it first.
    virtual int Validate();
    // An empty buffer; push approval hands out its symbol.
    virtual SecureBuffer GetData();
    // The message id of the text the tile shows while it waits: 39 ("Connecting...").
    virtual int GetMessageCode();
    // The code the tile aborts with after HasCancelled: 1436.
    virtual int GetErrorCode();
    // Back to Initial: clears the cancelled flag, empties answers and questions, wipes the
    // directory password and the one-time code. The logon password and the capability strings
    // stay.
    virtual void Reset();
    // Safe to call from another thread while Validate runs. The identity-server request a step
    // waits for (every one goes through _cancellableRequest) is given up at once.
    virtual void Cancel();
    virtual bool HasCancelled();

    // Each string is assigned only when it is not the member itself.
    void SetCapability(const std::string& id, const std::string& type,
                       const std::string& tokenType);
    // Copies of the buffers; the previous contents are wiped.
    void SetPassword(const SecureBuffer& password);
    void SetADPassword(const SecureBuffer& password);
    void SetOTP(const SecureBuffer& code);
    // Element-by-element copies; surplus old elements are wiped.
    void SetAnswers(const std::vector<SecureBuffer>& answers);
    void SetQuestions(const std::vector<SecureBuffer>& questions);
    void SetStep(Step step);

    Step GetStep() const noexcept { return step_.load(); }
    // The logon password handed in by SetPassword (the tile packs it once the factor is met).
    const SecureBuffer& GetPassword() const noexcept { return password_; }
    const std::string& GetCapabilityId() const noexcept { return capabilityId_; }
    const std::string& GetCapabilityType() const noexcept { return capabilityType_; }
    const std::string& GetTokenType() const noexcept { return tokenType_; }

    // The enumerator's name ("WaitingForAnswers"), as messages print a step.
    static const char* StepName(Step step) noexcept;

protected:
    // AbortLoginException 1436 "The login was cancelled." once Cancel was called: asked after
    // every step that waited, so that a cancelled attempt starts nothing more.
    void _throwIfCancelled();
    // Runs `request`, which waits for the identity server, with the token current: a cancel
    // meanwhile gives the request up. Every request of a second factor goes through here. The
    // cancellation is asked once the request is over, whatever it answered or threw: a request
    // given up answers with a failure code or an exception, either of which becomes the
    // cancellation, and an answer that came for a cancelled attempt is dropped with it.
    template <typename Request>
    auto _cancellableRequest(Request&& request) -> decltype(request())
    {
        if constexpr (std::is_void_v<decltype(request())>) {
            _requestWithToken(request);
            _throwIfCancelled();
        } else {
            auto answer = _requestWithToken(request);
            _throwIfCancelled();
            return answer;
        }
    }
    // Waits on the machine's steady clock until `deadline`, or until Cancel: the pause of a
    // polling step, which a cancelled attempt does not sit out.
    void _pauseUntil(SteadyClock::time_point deadline);
    // AbortLoginException `code` "Field is empty" when the buffer holds no bytes.
    static void _requireField(const SecureBuffer& field, std::int32_t code);
    // AbortLoginException 1425 "Step <name> is invalid for <className>.".
    [[noreturn]] void _throwInvalidStep(const char* className) const;
    // The same with the step's number in place of its name.
    [[noreturn]] void _throwInvalidStepNumber(const char* className) const;

    std::atomic<bool> cancelled_{false};
    std::shared_ptr<User> user_;
    std::string capabilityId_;
    std::string capabilityType_;
    std::string tokenType_;
    SecureBuffer password_;    // the logon password of the first factor
    SecureBuffer adPassword_;  // the directory password, when the tile had to ask for it
    SecureBuffer otp_;         // passcode, PIN or YubiKey code
    std::vector<SecureBuffer> answers_;    // in the order of the questions
    std::vector<SecureBuffer> questions_;  // ids of the security-question methods shown
    std::atomic<Step> step_{Initial};

private:
    // `request` with the token current; what it throws after a cancel is the cancellation.
    template <typename Request>
    auto _requestWithToken(Request& request) -> decltype(request())
    {
        try {
            const RequestCancel::Scope cancellable(requestCancel_);
            return request();
        } catch (...) {
            _throwIfCancelled();
            throw;
        }
    }

    // The token that Cancel cancels and Reset takes back, current (RequestCancel::Scope) around
    // every server request a step waits for.
    const std::shared_ptr<RequestCancel> requestCancel_ = std::make_shared<RequestCancel>();
    std::mutex pauseMutex_;
    std::condition_variable pauseEnded_;
};

}  // namespace nc
