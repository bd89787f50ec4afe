/*
 * Holds the state of a second-factor attempt that the subclasses share: the typed secrets, the
 * current step and the cancellation. The caller fills it through the setters, a subclass's
 * Validate reads it, and Reset clears it for another round. Only the cancelled mark, the step and
 * the request token are built for use across threads; the setters take no lock, so they belong
 * between calls of Validate. A cancel reaches a running step in two ways, through the token of its
 * request or through the notice that ends its pause.
 */
#include "validators/validator.h"

#include <string>
#include <utility>

#include "runtime/exceptions.h"
#include "user_records/user/user.h"

namespace nc {

namespace {

constexpr std::int32_t kCapabilityIncomplete = 1430;
constexpr std::int32_t kCancelled = 1436;
constexpr std::int32_t kInternalError = 1425;
constexpr int kConnectingMessage = 39;

// Copies `from` into `to` element by element. Elements beyond the new size are destroyed by the
// shrink, and a SecureBuffer wipes itself when it goes.
void copySecrets(std::vector<SecureBuffer>& to, const std::vector<SecureBuffer>& from)
{
    if (&to == &from) return;
    // Three stored and two new: the third is destroyed here and the loop overwrites the other two.
    // One stored and three new: the first is overwritten and two are appended.
    if (to.size() > from.size()) to.resize(from.size());
    to.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (i < to.size()) {
            to[i] = from[i];
        } else {
            to.push_back(from[i]);
        }
    }
}

}  // namespace

Validator::Validator(std::shared_ptr<User> user) : user_(std::move(user)) {}

Validator::Validator(std::shared_ptr<User> user, std::string capabilityId,
                     std::string capabilityType, std::string tokenType)
        : user_(std::move(user)),
          capabilityId_(std::move(capabilityId)),
          capabilityType_(std::move(capabilityType)),
          tokenType_(std::move(tokenType))
{
}

Validator::~Validator() = default;

int Validator::Validate()
{
    // The token type matters for "oath" alone; other types, such as "pin", pass with an empty one.
    const bool incomplete = capabilityId_.empty() || capabilityType_.empty() ||
                            (capabilityType_ == "oath" && tokenType_.empty());
    if (incomplete) throw AbortLoginException(kCapabilityIncomplete, "Capability data is incomplete.");
    return Done;
}

SecureBuffer Validator::GetData()
{
    return {};
}

int Validator::GetMessageCode()
{
    return kConnectingMessage;
}

int Validator::GetErrorCode()
{
    return kCancelled;
}

void Validator::Reset()
{
    // The token has to be taken back as well as the mark, since it stays cancelled on its own and
    // would affect the next request.
    requestCancel_->reset();
    cancelled_.store(false);
    step_.store(Initial);
    answers_.clear();
    questions_.clear();
    adPassword_ = SecureBuffer();
    // The passcode and answers go too, so the setters must be called after Reset, not before.
    otp_ = SecureBuffer();
}

void Validator::Cancel()
{
    // The mark is set before the request is given up: the failing request then finds it in
    // _throwIfCancelled and reports 1436 instead of its own error.
    cancelled_.store(true);
    requestCancel_->cancel();
    // Taken once after the mark: a pause either reads the mark or is waiting for this notice.
    { const std::lock_guard lock(pauseMutex_); }
    pauseEnded_.notify_all();
}

void Validator::_pauseUntil(SteadyClock::time_point deadline)
{
    std::unique_lock lock(pauseMutex_);
    // Returns the same way after the deadline and after a cancel, so a caller that must stop has
    // to ask _throwIfCancelled next.
    waitUntil(pauseEnded_, lock, deadline, [this] { return cancelled_.load(); });
}

void Validator::_throwIfCancelled()
{
    // Asks the virtual HasCancelled, so an override decides here too, whereas the pause above
    // reads the mark itself.
    if (HasCancelled()) throw AbortLoginException(kCancelled, "The login was cancelled.");
}

bool Validator::HasCancelled()
{
    return cancelled_.load();
}

void Validator::SetCapability(const std::string& id, const std::string& type,
                              const std::string& tokenType)
{
    // The getters return references to these members, so a caller may hand a validator its own
    // strings back.
    if (&id != &capabilityId_) capabilityId_ = id;
    if (&type != &capabilityType_) capabilityType_ = type;
    if (&tokenType != &tokenType_) tokenType_ = tokenType;
}

void Validator::SetPassword(const SecureBuffer& password)
{
    password_ = password;
}

void Validator::SetADPassword(const SecureBuffer& password)
{
    adPassword_ = password;
}

void Validator::SetOTP(const SecureBuffer& code)
{
    otp_ = code;
}

void Validator::SetAnswers(const std::vector<SecureBuffer>& answers)
{
    copySecrets(answers_, answers);
}

void Validator::SetQuestions(const std::vector<SecureBuffer>& questions)
{
    copySecrets(questions_, questions);
}

void Validator::SetStep(Step step)
{
    step_.store(step);
}

const char* Validator::StepName(Step step) noexcept
{
    // Without a default label a compiler can warn about an enumerator that has no name here; a
    // number outside the enumeration falls through to "Unknown".
    switch (step) {
    case Initial: return "Initial";
    case WaitingForAccept: return "WaitingForAccept";
    case CheckAcceptFinished: return "CheckAcceptFinished";
    case Invoked: return "Invoked";
    case WaitingForDeviceSelection: return "WaitingForDeviceSelection";
    case PinRequired: return "PinRequired";
    case WaitingForAssert: return "WaitingForAssert";
    case WaitingForAuth: return "WaitingForAuth";
    case WaitingForDeviceConnection: return "WaitingForDeviceConnection";
    case WaitingForAnswers: return "WaitingForAnswers";
    }
    return "Unknown";
}

void Validator::_requireField(const SecureBuffer& field, std::int32_t code)
{
    if (field.empty() || field.data() == nullptr) throw AbortLoginException(code, "Field is empty");
}

void Validator::_throwInvalidStep(const char* className) const
{
    throw AbortLoginException(kInternalError, std::string("Step ") + StepName(step_.load()) +
                                                  " is invalid for " + className + ".");
}

void Validator::_throwInvalidStepNumber(const char* className) const
{
    // The unscoped enumerator converts to its number, so WaitingForAnswers prints as "Step 9".
    throw AbortLoginException(kInternalError, "Step " + std::to_string(step_.load()) +
                                                  " is invalid for " + className + ".");
}

}  // namespace nc
