/*
 * Tests session ownership from the cheapest evidence to the dearest: the session's state, then its
 * user's names, and a SID look-up only when the names do not agree. Nothing is kept between calls.
 */
#include "identity/windows_user/session_owner.h"

#include <string>

#include "machine/sessions/remote_sessions.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"

namespace kestrov::rs {
namespace {

bool sameTextIgnoringCase(const std::string& a, const std::string& b)
{
    return nc::strings::toLowerAscii(a) == nc::strings::toLowerAscii(b);
}

}  // namespace

bool IsUserLoggedIn(const std::shared_ptr<kestrov::User>& user)
{
    QV_TRACE(nc::logging::DEBUG);
    nc::logging::debug("Loading current user from WST Session.");

    int state = 0;
    if (const std::int32_t code = GetSessionState(&state); code != 0)
        throw nc::WrappedException(code, "Failed to get session state.");
    // A session in any other state, such as a disconnected one, is answered before its user is
    // read.
    if (state != WTSActive) {
        nc::logging::debug("Unable to load user: There is no active user logged on the system.");
        return false;
    }

    std::string domain;
    std::string userName;
    if (const std::int32_t code = GetSessionUser(&domain, &userName); code != 0)
        throw nc::WrappedException(code, "Failed to get session user.");
    nc::logging::debug("Found active session for user:  domain:", domain, " user: ", userName);

    // For an Azure AD account getLogonName can give the UPN, which need not equal the session's
    // user name; the SID comparison below then decides.
    if (sameTextIgnoringCase(user->getLogonName(), userName) &&
        (sameTextIgnoringCase(domain, user->domain.dnsName()) ||
         sameTextIgnoringCase(domain, user->domain.flatName())))
        return true;

    // A user whose SID is unknown would otherwise own every session whose user cannot be
    // resolved either.
    const std::string sessionSid = kestrov::User::GetUserSidByNameAndDomain(userName, domain);
    return !sessionSid.empty() && !user->sid.empty() && sameTextIgnoringCase(sessionSid, user->sid);
}

}  // namespace kestrov::rs
