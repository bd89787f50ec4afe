/*
 * Turns the separate tests of a sign-in into answers that one resolution collects from a shared
 * queue. Each thread body hands an answer function to guarded, which pushes either that function's
 * ThreadResponse or a substitute. The checks may finish in any order, so the type in a response
 * tells the reader which test spoke. A failed risk, fast or policy check becomes a request for a
 * second factor, while a failed capability check carries an exception instead.
 */
#include "loginflow/flow/checks.h"

#include <exception>
#include <utility>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "loginflow/flow/access_checks.h"
#include "loginflow/grace_period_state/grace_period_state.h"
#include "loginflow/intervals/bypass_intervals.h"
#include "loginflow/mfa_policy/mfa_policy_action.h"
#include "loginflow/mfa_policy/user_groups_mfa_policy.h"
#include "loginflow/mfa_policy/user_ou_mfa_policy.h"
#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"

namespace nc::LoginFlow {
namespace {

// Builds a response whose result is an action. A status left out stays empty, which sets a plain
// verdict apart from one marked kDisabled, kUnavailable or kError.
ThreadResponse answer(LoginFlowAction action, LoginFlowReason type,
                      std::optional<ThreadStatus> status = std::nullopt, std::string message = {})
{
    ThreadResponse response;
    response.result = action;
    response.type = type;
    response.message = std::move(message);
    response.status = status;
    return response;
}

// Runs `work`, which returns the check's answer, inside the guard. Whatever it throws is logged
// like the identity-server client's operation guard, then `onFailure` gives the substitute; the
// queue receives exactly one of the two.
template <typename Work, typename OnFailure>
void guarded(const AnswerQueuePtr& queue, Work work, OnFailure onFailure)
{
    std::optional<ThreadResponse> response;
    try {
        response = work();
    } catch (...) {
        logCaughtException("");
        response = onFailure();
    }
    // The one push stands after the try block, so an exception from the push itself cannot lead to
    // a second answer. ResolveLoginFlow counts one answer for each started check, and a missing
    // one would block its pop.
    queue->push(*response);
}

// Maps the risk verdict to an action. Every path returns type kAdaptive, because ResolveLoginFlow
// does not let a password-only grant end its loop before it has seen an answer of that type.
ThreadResponse adaptiveAnswer(const User& user, const std::string& clientAddress, bool online)
{
    Environment& environment = getEnvironment();
    // Tested before the online flag, so a disabled check reports kDisabled even when offline.
    if (!environment.configuration.adaptive_enabled) {
        logging::debug("Adaptive is disabled by configuration.");
        return answer(kAskForSecondFactor, kAdaptive, kDisabled);
    }
    if (!online) {
        logging::debug("Adaptive will not be queried because we are on offline mode.");
        return answer(kAskForSecondFactor, kAdaptive, kUnavailable);
    }
    Authenticator::AdaptiveResponse response;
    const std::int32_t result =
        environment.authenticator->QueryAdaptive(user, clientAddress, &response);
    // With a non-zero result, suggestedAction is ignored. For example, result 5 with a suggested
    // kActionPassword still becomes kActionUnknown and takes the default branch, so a failed query
    // cannot grant the password alone.
    const std::int32_t action = result == 0 ? response.suggestedAction : Authenticator::kActionUnknown;
    switch (action) {
    case Authenticator::kAction2faPassword:
    case Authenticator::kAction2fa:
        logging::debug("Adaptive requires this user to use a second factor authentication method.");
        return answer(kAskForSecondFactor, kAdaptive);
    // kActionNone is not treated as a missing verdict: it grants the password alone, just as
    // kActionPassword does.
    case Authenticator::kActionPassword:
    case Authenticator::kActionNone:
        logging::info("Adaptive allows this user to login using only the password.");
        return answer(kPasswordOnly, kAdaptive);
    case Authenticator::kActionStop:
        logging::info("Adaptive blocks this user.");
        return answer(kReject, kAdaptive);
    case Authenticator::kActionRedirect:
        // The redirect target travels in the message field, which ResolveLoginFlow copies into the
        // final status. With the switch off, the verdict falls back to a second factor and not to
        // the password alone.
        if (environment.followIdpRedirects.load()) {
            logging::info("Adaptive ask the user to be redirect to a form");
            return answer(kRedirect, kAdaptive, std::nullopt, response.redirectUrl);
        }
        logging::info("Adaptive ask the user to be redirect to a form but this feature is "
                      "disabled by configuration.");
        return answer(kAskForSecondFactor, kAdaptive, kUnavailable);
    default:
        logging::debug("Adaptive is not available.");
        return answer(kAskForSecondFactor, kAdaptive, kUnavailable);
    }
}

// The grace-period sub-check; true when it grants the password alone.
bool gracePeriodGrants(Environment& environment)
{
    // Leaving here skips the store below, so gracePeriodPasswordOnly keeps its earlier value.
    if (!grace_period::isGracePeriodEnabled() || environment.skipGraceValidation.load()) {
        logging::debug("Grace period won't be validated. No special action was taken.");
        return false;
    }
    // Cleared before the test, so a grant from an earlier resolution does not survive if the
    // period has ended or the test throws.
    environment.gracePeriodPasswordOnly.store(false);
    try {
        if (grace_period::isGracePeriodActive()) {
            environment.gracePeriodPasswordOnly.store(true);
            logging::info(
                "Grace period validation performed. User can login using only the password.");
            return true;
        }
    } catch (const Exception& e) {
        // Both handlers fall through to return false, so a failure here only means no grant, and
        // fastChecksAnswer still goes on to the bypass interval.
        logging::error("Unable to verify grace period, error: ", e.what());
    } catch (...) {
        logging::error("Unable to verify grace period, unhandled exception.");
    }
    logging::debug("Grace period validation performed. No special action was taken.");
    return false;
}

// The MFA bypass interval sub-check, unlock scenario only; true when it grants.
bool intervalGrants(Environment& environment, const User& user, bool unlockScenario)
{
    if (!unlockScenario) {
        logging::debug("Bypass interval won't be validated because we are not on a unlock "
                       "scenario or the session was invalidated. No special action was taken.");
        return false;
    }
    if (environment.configuration.mfa_bypass_interval == 0) {
        logging::debug("Bypass interval is disabled by configuration. No special action was taken.");
        return false;
    }
    try {
        if (Interval::IsWithinValidMFABypassInterval(user)) {
            logging::info(
                "User is within the valid time interval. User can login using only the password.");
            return true;
        }
        logging::debug("User is not within the valid time interval. No special action was taken.");
    } catch (const Exception& e) {
        // Only Exception is caught here, unlike in gracePeriodGrants. Any other type also leaves
        // fastChecksAnswer and reaches the guard, which answers kFastChecks with kError.
        logging::error("Could not verify if the user was within the time interval in which MFA "
                       "is skipped. ",
                       e.what());
    }
    return false;
}

// Stops at the first grant, whose reason becomes the type of the answer. A user in the bypass list
// during an active grace period is therefore reported as kUserBypass, and gracePeriodPasswordOnly
// is not touched.
ThreadResponse fastChecksAnswer(const User& user, bool unlockScenario, bool remoteSession)
{
    Environment& environment = getEnvironment();
    if (!MFAEnabled(remoteSession)) {
        logging::info("access_level validation performed. User can login using only the password.");
        return answer(kPasswordOnly, kAccessLevel);
    }
    logging::debug("access_level validation performed. No special action was taken.");

    if (IsUserInBypassList(user)) {
        logging::info("User is in user_bypass list. User can login using only the password.");
        return answer(kPasswordOnly, kUserBypass);
    }
    logging::debug("User is not in user_bypass list. No special action was taken.");

    if (gracePeriodGrants(environment)) return answer(kPasswordOnly, kGracePeriod);
    if (intervalGrants(environment, user, unlockScenario)) return answer(kPasswordOnly, kInterval);

    logging::debug("Fast checks found no bypass, assuming kAskForSecondFactor as response.");
    return answer(kAskForSecondFactor, kFastChecks);
}

// Yields either a non-empty list or an Exception, never an empty list. ResolveLoginFlow throws
// that exception on unless one of its password-only fallbacks applies. Anything thrown here that
// is not an Exception passes to the guard in CapabilitiesThread.
ThreadResponse capabilitiesAnswer(const User& user, const CapabilityGetter& getCapabilities)
{
    ThreadResponse response;
    response.type = kCapabilities;
    try {
        std::vector<Capability> list = getCapabilities(user);
        // An empty list counts as an error; which one depends on whether the authenticator is
        // online at that moment.
        if (!list.empty()) {
            response.result = std::move(list);
            return response;
        }
    } catch (const Exception& e) {
        logging::error("There was an error trying to get capabilities: ", e.what());
        response.result = e;
        response.status = kError;
        return response;
    }
    // Logged at ERROR when made: the user cannot sign in with a second factor at all.
    if (getEnvironment().authenticator->IsOnline())
        response.result = Exception(err::QV_ENOTFOUND, i18n::getMessage(59), logging::ERROR);
    else
        response.result =
            Exception(err::QV_AUTH_OFFLINE_NOT_FOUND, i18n::getMessage(111), logging::ERROR);
    return response;
}

// Shared by the group and the organisational-unit policy, which differ only in the name logged and
// the reason type. A policy can grant the password alone or leave the second factor in place, but
// cannot reject or redirect.
ThreadResponse policyAnswer(MfaPolicyAction action, const char* policy, LoginFlowReason type)
{
    switch (action) {
    case kBypassMfa:
        logging::info(policy, ": user can login using only the password.");
        return answer(kPasswordOnly, type);
    case kNotConfigured:
        logging::debug(policy,
                       " not enabled by configuration, assuming kAskForSecondFactor as response.");
        return answer(kAskForSecondFactor, type, kDisabled);
    // Any action other than the two above ends here, so a value without a case of its own asks for
    // a second factor.
    default:
        logging::debug(policy, " requires MFA for the user.");
        return answer(kAskForSecondFactor, type);
    }
}

}  // namespace

// The scope-trace line of each check reads the user's name, which may throw, so it lies inside
// the guard: a check that pushed no answer would leave the resolution waiting for ever.

void AdaptiveThread(std::shared_ptr<User> user, std::string clientAddress, bool online,
                    AnswerQueuePtr queue)
{
    // The lambdas may capture by reference because guarded calls them on this thread and returns
    // before the parameters go out of scope.
    guarded(
        queue,
        [&] {
            QV_TRACE(logging::DEBUG, "username=", user->getLogonName(), " ip=", clientAddress);
            return adaptiveAnswer(*user, clientAddress, online);
        },
        [] {
            logging::warn("AdaptiveThread failed with an exception, assuming kAskForSecondFactor "
                          "as response.");
            return answer(kAskForSecondFactor, kAdaptive, kError);
        });
}

void FastChecksThread(std::shared_ptr<User> user, bool unlockScenario, bool remoteSession,
                      AnswerQueuePtr queue)
{
    guarded(
        queue,
        [&] {
            QV_TRACE(logging::DEBUG, "username=", user->getLogonName(),
                     " is_unlock_scenario=", unlockScenario, " is_remote=", remoteSession);
            return fastChecksAnswer(*user, unlockScenario, remoteSession);
        },
        [] {
            logging::warn("FastChecksThread failed with an exception, assuming "
                          "kAskForSecondFactor as response.");
            return answer(kAskForSecondFactor, kFastChecks, kError);
        });
}

void CapabilitiesThread(std::shared_ptr<User> user, AnswerQueuePtr queue,
                        CapabilityGetter getCapabilities)
{
    guarded(
        queue,
        [&] {
            QV_TRACE(logging::DEBUG, "username=", user->getLogonName());
            return capabilitiesAnswer(*user, getCapabilities);
        },
        [] {
            logging::error("There was an error during the excecution of CapabilitiesThread. "
                           "Raising new exception.");
            ThreadResponse response;
            // The substitute is an exception and not kAskForSecondFactor, because asking needs a
            // list of factors and there is none. It must carry kCapabilities, the only type from
            // which ResolveLoginFlow takes the list or the error.
            response.result = Exception(err::GENERIC_ERROR, "CapabilitiesThread", "Unknown error.");
            response.type = kCapabilities;
            response.status = kError;
            return response;
        });
}

void UserGroupsMfaPolicyThread(std::shared_ptr<User> user, AnswerQueuePtr queue)
{
    guarded(
        queue,
        [&] {
            QV_TRACE(logging::DEBUG, "user=", user->GetQualifiedName());
            return policyAnswer(user_groups_mfa_policy::checkUserGroupsMfaPolicy(user),
                                "User Group MFA Policy", kGroupPolicy);
        },
        [] {
            logging::error("UserGroupsMfaPolicyThread failed with an exception. Assuming "
                           "kAskForSecondFactor as response.");
            // kError marks a policy check that broke off, against kDisabled for a policy that is
            // not configured; both leave the decision to the other checks.
            return answer(kAskForSecondFactor, kGroupPolicy, kError);
        });
}

void UserOuMfaPolicyThread(std::shared_ptr<User> user, AnswerQueuePtr queue)
{
    guarded(
        queue,
        [&] {
            QV_TRACE(logging::DEBUG, "user=", user->GetQualifiedName());
            return policyAnswer(user_ou_mfa_policy::checkUserOuMfaPolicy(user),
                                "User OU MFA Policy", kOuPolicy);
        },
        [] {
            logging::error("UserOuMfaPolicyThread failed with an exception. Assuming "
                           "kAskForSecondFactor as response.");
            return answer(kAskForSecondFactor, kOuPolicy, kError);
        });
}

}  // namespace nc::LoginFlow
