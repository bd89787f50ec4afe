// The report of how a logon attempt ended (NotifyAuthenticationStatus).
#include <map>
#include <string>

#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"

namespace nc::idp_detail {
namespace {

// The wire text of each login result; kAuthInvalid is listed but never sent.
const std::map<Authenticator::AuthenticationStatus, std::string> authenticationStatusNames{
    {Authenticator::kAuthInvalid, "invalid"},
    {Authenticator::kAuthSuccess, "success"},
    {Authenticator::kAuthCancelled, "cancelled"},
    {Authenticator::kAuthAborted, "aborted"},
};

}  // namespace

std::int32_t AuthenticatorImpl::NotifyAuthenticationStatus(const User& user,
                                                           AuthenticationStatus status,
                                                           const std::string& methodName)
{
    QV_TRACE(logging::DEBUG);
    return slotGuard([&] {
        const std::string userId = userIdOf(user);
        // Looked up with find, so a status outside the table is refused below as an invalid
        // argument.
        const auto name = authenticationStatusNames.find(status);
        // kAuthInvalid needs its own test because the table does contain it. The comparison with
        // end() has to stay ahead of the use of name->second.
        if (userId.empty() || status == kAuthInvalid || name == authenticationStatusNames.end() ||
            methodName.empty())
            return err::QV_EINVAL;
        // A cancelled logon, for example, is sent with "authenticated" set to "cancelled": the
        // member holds the outcome as a word, not a boolean.
        const nlohmann::json body{
            {"authenticated", name->second}, {"authregmethod", methodName}, {"user_id", userId}};
        // Success means that the server accepted the report; a refusing status leaves as an
        // exception.
        jsonRequest("/authenticated", "POST", body, false, {}, {});
        return err::SUCCESS;
    });
}

}  // namespace nc::idp_detail
