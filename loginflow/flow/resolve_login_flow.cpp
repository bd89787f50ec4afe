/*
 * Weighs the answers of several concurrent checks into one sign-in decision. It starts the checks
 * on detached threads, pops their answers from a shared queue and stops once the outcome is fixed.
 * A reject or redirect from the risk check outranks everything; next comes a password-only grant,
 * then the capability list or its error. The checks own shares of the queue and the user, so those
 * still running when the function returns can finish with their answers unread.
 */
#include "loginflow/flow/resolve_login_flow.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "environment/environment.h"
#include "loginflow/flow/background_work.h"
#include "loginflow/flow/resolution_logger.h"
#include "loginflow/grace_period_state/grace_period_state.h"
#include "loginflow/login_capabilities.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/configuration.h"
#include "user_records/user/user.h"

namespace nc::LoginFlow {
namespace {

// Starts each check on a thread of its own and detaches them all once every one has started. A
// start that fails detaches those already running (they end on their own and free their share
// of the queue) and raises the system error: no joinable thread is ever left to its destructor.
class CheckLauncher {
public:
    CheckLauncher() = default;
    CheckLauncher(const CheckLauncher&) = delete;
    CheckLauncher& operator=(const CheckLauncher&) = delete;
    ~CheckLauncher() { detachAll(); }

    void start(const char* name, std::function<void()> check)
    {
        logging::debug("Launching background task: ", name);
        threads_.push_back(startBackgroundWork(std::move(check)));
    }

    // The number of answers to wait for.
    std::int32_t detachAll() noexcept
    {
        // Counted from threads_, which is not cleared, so the destructor's second call does
        // nothing: the threads are no longer joinable by then.
        const auto started = static_cast<std::int32_t>(threads_.size());
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.detach();
        return started;
    }

private:
    std::vector<std::thread> threads_;
};

bool hasOuPolicy(const Configuration& configuration)
{
    return configuration.mfa_policies.has_value() &&
           configuration.mfa_policies->user_organizational_units.has_value();
}

}  // namespace

LoginFlowStatus ResolveLoginFlow(std::shared_ptr<User> user, bool online, bool remoteSession,
                                 std::string clientAddress, bool unlockScenario,
                                 bool adaptive_discard_password_only, bool force_2fa,
                                 CapabilityGetter getCapabilities)
{
    QV_TRACE(logging::DEBUG);
    ResolutionLogger record;
    const std::string logonName = user->getLogonName();
    record.setLogonName(logonName);

    const Configuration& configuration = getEnvironment().configuration;
    const auto timeout = static_cast<std::uint64_t>(configuration.login_attempt_timeout);
    const std::int32_t accessLevel = configuration.access_level;
    const bool ouPolicy = hasOuPolicy(configuration);

    const auto queue = std::make_shared<AnswerQueue>();
    std::int32_t remaining = 0;
    {
        CheckLauncher launcher;
        launcher.start("AdaptiveThread", [user, clientAddress, online, queue] {
            AdaptiveThread(user, clientAddress, online, queue);
        });
        launcher.start("FastChecksThread", [user, unlockScenario, remoteSession, queue] {
            FastChecksThread(user, unlockScenario, remoteSession, queue);
        });
        // Below kGlobalOff four answers are due, or five with an organisational-unit policy;
        // otherwise two, or three with that policy.
        if (accessLevel < kGlobalOff) {
            launcher.start("CapabilitiesThread",
                           [user, queue, getCapabilities] { CapabilitiesThread(user, queue, getCapabilities); });
            launcher.start("UserGroupsMfaPolicyThread",
                           [user, queue] { UserGroupsMfaPolicyThread(user, queue); });
        }
        if (ouPolicy)
            launcher.start("UserOuMfaPolicyThread",
                           [user, queue] { UserOuMfaPolicyThread(user, queue); });
        remaining = launcher.detachAll();
    }

    bool adaptiveAnswered = false;
    bool bypass = false;
    bool discarded = false;
    LoginFlowReason bypassReason = kCapabilities;
    // Starts as an empty list, the variant's first alternative, and stays so if CapabilitiesThread
    // was not started.
    std::variant<std::vector<Capability>, Exception> listOrError;

    while (remaining > 0) {
        // A grant alone does not end the loop, because the risk check may still reject or
        // redirect. If FastChecksThread grants first, popping goes on until the kAdaptive answer
        // arrives; whatever is still outstanding then goes unread.
        if (adaptiveAnswered && bypass) break;
        const ThreadResponse response = queue->pop();
        record.addDetail(reasonName(response.type), answerText(response));
        --remaining;

        const auto* action = std::get_if<LoginFlowAction>(&response.result);
        if (response.type == kAdaptive) {
            adaptiveAnswered = true;
            if (action != nullptr && *action == kReject) {
                LoginFlowStatus status(kReject, {}, "", kAdaptive, timeout, false);
                record.setResult(toString(status));
                return status;
            }
            if (action != nullptr && *action == kRedirect) {
                LoginFlowStatus status(kRedirect, {}, response.message, kAdaptive, timeout, false);
                record.setResult(toString(status));
                return status;
            }
            // Must come before the general grant test below: the continue keeps this verdict from
            // setting bypass or bypassReason. It is only remembered, for the case that no usable
            // second factor turns up.
            if (action != nullptr && *action == kPasswordOnly && adaptive_discard_password_only) {
                logging::info("Adaptive suggested password-only but it was discarded by "
                              "configuration.");
                discarded = true;
                continue;
            }
        } else if (response.type == kCapabilities) {
            if (const auto* list = std::get_if<std::vector<Capability>>(&response.result))
                listOrError = *list;
            else if (const auto* error = std::get_if<Exception>(&response.result))
                listOrError = *error;
            continue;
        }
        // Covers the fast checks, the policies and a risk verdict that was not discarded. With
        // several grants, the last one popped names the reason.
        if (action != nullptr && *action == kPasswordOnly) {
            bypassReason = response.type;
            // With force_2fa the reason is kept but bypass stays false, so the loop reads all the
            // remaining answers unless the risk check rejects or redirects.
            if (!force_2fa) bypass = true;
        }
    }

    if (bypass) {
        LoginFlowStatus status(kPasswordOnly, {}, "", bypassReason, timeout, false);
        record.setResult(toString(status));
        return status;
    }

    if (listOrError.valueless_by_exception()) {
        record.setResult("error(invalid-state)");
        throw Exception(err::GENERIC_ERROR, "ResolveLoginFlow", "Invalid state");
    }

    if (const auto* error = std::get_if<Exception>(&listOrError)) {
        // The choice of a second factor during the grace period keeps the password alone as the
        // way out only while that period still runs: once it is over (or none is configured) the
        // choice grants nothing, and the list's error stands as for anybody else.
        const bool graceChoice = force_2fa && grace_period::isGracePeriodActive();
        if (force_2fa && !graceChoice)
            logging::debug("No grace period in force: the 'force_2fa' flag does not convert the "
                           "capabilities exception");
        // A discarded risk verdict comes back into force here: there is no factor to ask for, and
        // the risk check had accepted the password alone.
        if (discarded || graceChoice) {
            logging::info("Converting the capabilities exception to a password-only login because "
                          "of the '",
                          graceChoice ? "force_2fa" : "adaptive_bypassed_discarded", "' flag");
            LoginFlowStatus status(kPasswordOnly, {}, "", bypassReason, timeout, false);
            record.setResult(toString(status));
            return status;
        }
        record.setResult("error(capabilities)");
        // Reaches the callers waiting in the resolver through the promise, and the resolver then
        // drops the entry.
        throw Exception(*error);
    }

    const auto& list = std::get<std::vector<Capability>>(listOrError);
    const bool seed = LoginCapabilities::mustCacheSeedFirst(logonName, list);
    // The discarded verdict also counts again when no seed has to be cached. With discarded true
    // and seed false the result is password only; with both true the user is asked, and the reason
    // is kSuggestFirstLogin.
    if (discarded && !seed) {
        logging::info("User ", logonName,
                      " does not have any second factor that can be cached so assuming password "
                      "only login");
        LoginFlowStatus status(kPasswordOnly, {}, "", bypassReason, timeout, false);
        record.setResult(toString(status));
        return status;
    }
    // Without a discarded verdict the user is asked whatever seed says, and the reason stays
    // kCapabilities unless force_2fa held back a grant.
    LoginFlowStatus status(kAskForSecondFactor, list, "",
                           discarded ? kSuggestFirstLogin : bypassReason, timeout, seed);
    record.setResult(toString(status));
    return status;
}

}  // namespace nc::LoginFlow
