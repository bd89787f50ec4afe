/*
 * Collects the answers to security questions and has the server judge them, one request per
 * question. The first Validate call only moves step_ to WaitingForAnswers and returns
 * InputRequired; a later call pairs questions_ and answers_ by index and submits them. The step is
 * not changed after that, so a further call submits the answers again from the first.
 */
#include "validators/kb_questions_validator.h"

#include <utility>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"

namespace nc {

KBQuestionsValidator::KBQuestionsValidator(std::shared_ptr<User> user, std::string capabilityId,
                                           std::string capabilityType, std::string tokenType)
        : Validator(std::move(user), std::move(capabilityId), std::move(capabilityType),
                    std::move(tokenType))
{
}

int KBQuestionsValidator::Validate()
{
    QV_TRACE(logging::DEBUG);
    Validator::Validate();
    const Step step = step_.load();
    if (step == Initial) {
        step_.store(WaitingForAnswers);
        return InputRequired;
    }
    if (step != WaitingForAnswers) _throwInvalidStep("KBQuestionsValidator");

    // Surplus answers pass, missing ones do not: 3 questions with 2 answers throw 1425, while 2
    // questions with 3 answers go on and the loop sends the first 2.
    if (questions_.empty() || answers_.empty() || answers_.size() < questions_.size()) {
        throw AbortLoginException(1425, "Invalid required data to perform validation. "
                                        "question's vector size: " +
                                                std::to_string(questions_.size()) +
                                                ", answer's vector size: " +
                                                std::to_string(answers_.size()));
    }

    // Every answer reaches the server, even after a wrong one, so that the user learns nothing
    // about which answer failed. A replaced attempt sends no further answer and does not wait
    // for the server's verdict on the one it sent.
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    bool allValid = true;
    for (std::size_t i = 0; i < questions_.size(); ++i) {
        _requireField(answers_[i], 1432);
        // Starts as false for each question, so an accepted answer cannot vouch for the next one.
        bool valid = false;
        const std::int32_t code = _cancellableRequest([&] {
            return authenticator->ValidateKBQuestion(*user_, questions_[i], answers_[i], &valid);
        });
        if (code != 0) {
            throw AbortLoginException(code, "Validate KBQ: '" + std::string(questions_[i].view()) +
                                                    "' :  ret=" + std::to_string(code) + ".");
        }
        // Only noted here, whereas a non-zero code above ends the loop at once: right, wrong,
        // right makes three requests and then fails with 1438.
        if (!valid) allValid = false;
    }
    if (!allValid) throw FailLoginException(1438, "Some of the answers provided were invalid.");
    return Done;
}

}  // namespace nc
