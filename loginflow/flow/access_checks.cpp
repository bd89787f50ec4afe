/*
 * Decides from the process configuration whether a logon needs a second factor and whether a user
 * is exempt by list. MFAEnabled weighs the access level against the kind of session.
 * IsUserInBypassList turns each entry into a LightweightUser and compares it by UPN, by local
 * name, or by domain and name, whichever form fits first.
 */
#include "loginflow/flow/access_checks.h"

#include <cctype>
#include <string>

#include "environment/environment.h"
#include "runtime/log.h"
#include "storage/configuration.h"
#include "user_records/user/lightweight_user.h"
#include "user_records/user/user.h"

namespace nc::LoginFlow {
namespace {

// Equal lengths and, byte by byte, equal upper-case forms in the classic locale.
bool equalIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    // The cast matters: std::toupper is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool entryMatches(const std::string& entry, const User& user)
{
    const LightweightUser listed(entry);
    // An entry with a UPN is settled by the UPN alone; a mismatch does not fall through to the
    // name comparisons.
    if (!listed.upn.empty()) {
        const std::string userUpn = user.GetUpn();
        logging::trace("Provided username is in UPN format, comparing ", listed.upn, " with ",
                       userUpn);
        return listed.upn == userUpn;
    }
    // Two local accounts match on the name only, without comparing domain names. If just one side
    // is local, the domain comparison below decides.
    if (listed.domain.isLocal() && user.domain.isLocal()) {
        const std::string logonName = user.getLogonName();
        logging::trace("Provided user and current user are both local, comparing ", listed.name,
                       " with ", logonName);
        return equalIgnoringCase(listed.name, logonName);
    }
    logging::trace("Comparing ", listed.GetQualifiedName(), " with ", user.GetQualifiedName());
    return equalIgnoringCase(listed.domain.flatName(), user.domain.flatName()) &&
           equalIgnoringCase(listed.name, user.getLogonName());
}

}  // namespace

bool MFAEnabled(bool isRemoteSession)
{
    // The configuration is read once per process and never changes, so its field is the snapshot.
    const std::int32_t accessLevel = getEnvironment().configuration.access_level;
    switch (accessLevel) {
    case kGlobalOn: return true;
    case kLocalOnly:
        if (!isRemoteSession) return true;
        logging::info("access_level is 1 (kLocalOnly) but current login is remote.");
        return false;
    case kRemoteOnly:
        if (isRemoteSession) return true;
        logging::info("access_level is 2 (kRemoteOnly) but current login is local.");
        return false;
    case kGlobalOff: logging::info("access_level is 3 (kGlobalOff)."); return false;
    case kSSPROnly: return false;
    default: return true;
    }
}

bool IsUserInBypassList(const User& user)
{
    // An empty list matches nobody.
    for (const std::string& entry : getEnvironment().configuration.user_bypass)
        if (entryMatches(entry, user)) return true;
    return false;
}

}  // namespace nc::LoginFlow
