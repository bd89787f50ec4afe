/*
 * Reports the end of a logon attempt to the identity server. The three public functions differ
 * only in the status they pass; each looks up the factor name of the method and hands both to
 * notifyResult, which decides whether a report is due, sends it once and turns failures into log
 * entries.
 */
#include "loginflow/login_result_notification.h"

#include <memory>
#include <string>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "loginflow/capability_types.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/configuration.h"

namespace nc::LoginFlow {
namespace {

void notifyResult(const std::shared_ptr<User>& user, Authenticator::AuthenticationStatus status,
                  const std::string& methodName)
{
    try {
        // Fetched inside the try because building the environment can fail, and that too must only
        // be logged.
        Environment& environment = getEnvironment();
        if (isVersionLessThan(environment.configuration.version, "v2")) {
            logging::debug("API v2 is required in order to notify login result to IdP.");
            return;
        }
        // The user is dereferenced for the call below, so a null pointer has to stop here.
        if (!user) return;
        // Holding a shared pointer keeps the authenticator alive until the synchronous call
        // returns.
        const std::shared_ptr<Authenticator> authenticator = environment.authenticator;
        // The endpoint has logged any failure already, and a report is never repeated.
        (void)authenticator->NotifyAuthenticationStatus(*user, status, methodName);
    } catch (const Exception& e) {
        logging::warn("Failed to notify IdP about login result. Error: ", e.what());
    }
}

}  // namespace

void NotifyAuthenticationSuccess(const std::shared_ptr<User>& user, const Capability& capability)
{
    QV_TRACE(logging::DEBUG);
    notifyResult(user, Authenticator::kAuthSuccess, GetCapabilityFactorName(capability));
}

void NotifyAuthenticationCancelled(const std::shared_ptr<User>& user,
                                   const Capability& capability)
{
    QV_TRACE(logging::DEBUG);
    notifyResult(user, Authenticator::kAuthCancelled, GetCapabilityFactorName(capability));
}

void NotifyAuthenticationAborted(const std::shared_ptr<User>& user, const Capability& capability)
{
    QV_TRACE(logging::DEBUG);
    notifyResult(user, Authenticator::kAuthAborted, GetCapabilityFactorName(capability));
}

}  // namespace nc::LoginFlow
