/*
 * Gets a user's directory name by handing one of its account names to the name translation; the
 * flag is true for a UPN and false for a qualified name.
 */
#include "user_records/user_directory/distinguished_name.h"

#include "directory/domain/name_translation.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"

namespace nc::domain {

std::string GetUserFullyQualifiedDN(const std::shared_ptr<User>& user)
{
    if (!user) throw InvalidArgument("GetUserFullyQualifiedDN", "user", err::GENERIC_ERROR);
    const std::string upn = user->GetUpn();
    if (!upn.empty()) return getNameFullyQualifiedDN(upn, true);
    return getNameFullyQualifiedDN(user->GetQualifiedName(), false);
}

}  // namespace nc::domain
