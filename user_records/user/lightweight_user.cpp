/*
 * Sorts typed text into name, UPN and domain by the separator it contains.
 */
#include "user_records/user/lightweight_user.h"

#include "directory/domain/domain_join.h"
#include "user_records/user/user_name_format.h"

namespace nc {

LightweightUser::LightweightUser(const std::string& typedName)
{
    // The backslash is looked for first, so text with both separators, such as "CORP\ann@x", is
    // split here and sets no UPN.
    if (typedName.find('\\') != std::string::npos) {
        auto [domainPart, userPart] = domain::SplitSamCompatibleName(typedName, std::string());
        name = std::move(userPart);
        domain = domain::Domain(domain::kFlat, domainPart);
    } else if (typedName.find('@') != std::string::npos) {
        // The name stays empty in this case, so GetQualifiedName gives an empty text for such a
        // user.
        upn = typedName;
        if (domain::isAzureADJoined())
            domain = domain::Domain(domain::kFlat, "AzureAD");
        else
            domain = domain::Domain(domain::kDns,
                                    domain::SplitUpnCompatibleName(typedName, std::string()).first);
    } else {
        name = typedName;
        domain = domain::Domain(domain::kFlat, domain::GetComputerDomainFlatName());
    }
}

}  // namespace nc
