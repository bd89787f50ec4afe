/*
 * Picks the text for one answer in two steps: first by which alternative the variant holds, then,
 * for a verdict, by its action and status.
 */
#include "loginflow/flow/thread_response.h"

namespace nc::LoginFlow {
namespace {

std::string statusText(ThreadStatus status)
{
    switch (status) {
    case kDisabled: return "disabled";
    case kUnavailable: return "unavailable";
    case kError: return "error";
    }
    // Reached only by a number outside the enumeration, since the named values return above.
    return "unknown";
}

std::string actionText(const ThreadResponse& answer, LoginFlowAction action)
{
    switch (action) {
    case kReject: return "block";
    case kPasswordOnly: return "bypass";
    case kRedirect: return "redirect";
    case kAskForSecondFactor:
        // A status outranks the check's type: a fast-checks answer with kDisabled gives
        // "disabled", not "no-bypass".
        if (answer.status) return statusText(*answer.status);
        return answer.type == kFastChecks ? "no-bypass" : "2fa_required";
    }
    return "unknown";
}

}  // namespace

std::string answerText(const ThreadResponse& answer)
{
    if (const auto* list = std::get_if<std::vector<Capability>>(&answer.result))
        return std::to_string(list->size());
    // An absent status compares unequal to kError, so such an exception gives "none".
    if (std::holds_alternative<Exception>(answer.result))
        return answer.status == kError ? "error" : "none";
    return actionText(answer, std::get<LoginFlowAction>(answer.result));
}

}  // namespace nc::LoginFlow
