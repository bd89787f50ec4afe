/*
 * Classifies a user name by the separators in it and cuts it into a domain part and a user part.
 * Both split functions share one cutter and differ in the separator and in the order of the
 * pieces, so callers get the domain first either way.
 */
#include "user_records/user/user_name_format.h"

#include "directory/domain/domain_join.h"

namespace nc::domain {
namespace {

// The first two parts of `name` cut at `separator`: (first, second) when there are two or more,
// else (name, nothing). Only those two are ever read, so the rest is not cut.
struct FirstTwoParts {
    std::string first;
    std::string second;
    bool split = false;
};

FirstTwoParts cutAt(const std::string& name, char separator)
{
    const std::size_t at = name.find(separator);
    if (at == std::string::npos) return {name, {}, false};
    // For "a\b\c" the separators are at 1 and 3, so the second part has length 3 - 1 - 1 = 1 and
    // is "b". With no second separator, npos lets it run to the end.
    const std::size_t next = name.find(separator, at + 1);
    const std::size_t secondLength = next == std::string::npos ? std::string::npos : next - at - 1;
    return {name.substr(0, at), name.substr(at + 1, secondLength), true};
}

}  // namespace

UserNameFormat GetUserNameFormat(const std::string& name)
{
    // The backslash is tested first, so "CORP\x@y" is kSamCompatible and the join type is not
    // asked.
    if (name.find('\\') != std::string::npos)
        return SplitSamCompatibleName(name, std::string()).first == "AzureAD" ? kAzureAD
                                                                               : kSamCompatible;
    if (name.find('@') != std::string::npos)
        return GetDomainJoinType() == kAzure ? kAzureAD : kUpn;
    return kPlainName;
}

std::pair<std::string, std::string> SplitSamCompatibleName(const std::string& name,
                                                           const std::string& defaultDomain)
{
    FirstTwoParts parts = cutAt(name, '\\');
    if (!parts.split) return {defaultDomain, std::move(parts.first)};
    return {std::move(parts.first), std::move(parts.second)};
}

std::pair<std::string, std::string> SplitUpnCompatibleName(const std::string& name,
                                                           const std::string& defaultDomain)
{
    FirstTwoParts parts = cutAt(name, '@');
    if (!parts.split) return {defaultDomain, std::move(parts.first)};
    // The cut gives (user, domain), so the parts are swapped here: "x@y" returns (y, x).
    return {std::move(parts.second), std::move(parts.first)};
}

}  // namespace nc::domain
