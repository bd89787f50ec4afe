/*
 * Decides whether a cached user is the one a caller names. MatchesFullUserName classifies the
 * typed text and compares the matching fields. A look-up by name and domain has two steps:
 * prepareNameAndDomainQuery does the slow translation once, and MatchesNameAndDomain then tests
 * each user against the prepared result. Both matchers share the domain rule in domainMatches,
 * which lets a local account answer to its computer's name.
 */
#include "identity/user_cache/user_matchers.h"

#include <algorithm>
#include <cctype>

#include "directory/domain/domain_join.h"
#include "directory/domain/name_translation.h"
#include "runtime/log.h"
#include "runtime/tile_lock_check.h"
#include "storage/data_store.h"
#include "storage/user_info_table.h"
#include "user_records/user/user_name_format.h"

namespace nc::win {
namespace {

constexpr const char* kAzureAD = "AzureAD";

bool equalsNoCase(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool hasChar(const std::string& text, char c) { return text.find(c) != std::string::npos; }

// A local account (flat name ".") is named by its computer: its DNS name or its flat name; any
// other account by its flat name.
bool domainMatches(const kestrov::User& user, const std::string& domainName)
{
    const auto& domain = user.domain;
    if (domain.flatName() == ".")
        return equalsNoCase(domain.dnsName(), domainName) ||
               equalsNoCase(domain.flatName(), domainName);
    return equalsNoCase(domain.flatName(), domainName);
}

// The SAM-compatible name of a UPN: the user information table, else the directory's name
// translation; empty when neither knows it.
std::string samFromUpn(const std::string& upn)
{
    // Before the table answers: the directory is asked whenever the table does not know the UPN.
    nc::checkNoTileLockHeld("name translation");
    try {
        nc::DataStore store;
        const auto [domain, name] = nc::UserInfoTable(store).GetDomainAndUsernameByUPN(upn);
        // A row with either part empty counts as no answer, and the directory is asked instead.
        if (!domain.empty() && !name.empty()) return domain + "\\" + name;
    } catch (...) {
        // Not stored, or no data store: the directory is asked.
    }
    try {
        return nc::domain::TranslateUpnToSamCompatible(upn);
    } catch (const nc::Exception&) {
        return {};
    }
}

}  // namespace

bool isAzureADDomainName(const std::string& domainName) { return domainName == kAzureAD; }

bool MatchesFullUserName(const kestrov::User& user, const std::string& fullUserName)
{
    switch (nc::domain::GetUserNameFormat(fullUserName)) {
    case nc::domain::kUpn:
        return equalsNoCase(user.upn, fullUserName);
    case nc::domain::kSamCompatible: {
        const auto [domainPart, userPart] = nc::domain::SplitSamCompatibleName(fullUserName, "");
        return equalsNoCase(user.name, userPart) && domainMatches(user, domainPart);
    }
    case nc::domain::kAzureAD: {
        const auto [domainPart, userPart] = nc::domain::SplitSamCompatibleName(fullUserName, "");
        const std::string& own = hasChar(fullUserName, '@') ? user.upn : user.name;
        return equalsNoCase(own, userPart) && domainMatches(user, kAzureAD);
    }
    // A bare name means an account of this machine's domain, so "jdoe" does not pick up a cached
    // user of that name from an unrelated domain.
    case nc::domain::kPlainName:
        return equalsNoCase(user.name, fullUserName) &&
               user.domain.match(nc::domain::kFlat, nc::domain::GetMachineDomainName(true));
    }
    return false;
}

NameAndDomainQuery prepareNameAndDomainQuery(const std::string& name, const std::string& domain)
{
    NameAndDomainQuery query{name, domain, std::nullopt};
    // MatchesNameAndDomain makes the same two tests in the same order before it looks at samParts;
    // the two functions must change together, or an untranslated query would be taken for a failed
    // translation.
    if (isAzureADDomainName(domain) || !hasChar(domain, '.')) return query;
    const std::string candidateUpn = hasChar(name, '@') ? name : name + "@" + domain;
    const std::string sam = samFromUpn(candidateUpn);
    if (sam.empty())
        nc::logging::debug("Unable to get SAM name, using name value as username");
    else
        query.samParts = nc::domain::SplitSamCompatibleName(sam, "");
    return query;
}

bool MatchesNameAndDomain(const kestrov::User& user, const NameAndDomainQuery& query)
{
    if (isAzureADDomainName(query.domain)) {
        const auto [domainPart, userPart] = nc::domain::SplitSamCompatibleName(query.name, "");
        const std::string& own = hasChar(query.name, '@') ? user.upn : user.name;
        return equalsNoCase(own, userPart) && domainMatches(user, kAzureAD);
    }
    if (!hasChar(query.domain, '.'))
        return equalsNoCase(user.name, query.name) && domainMatches(user, query.domain);
    // Without a SAM form, the name as given must match, together with the DNS domain.
    if (!query.samParts)
        return equalsNoCase(user.name, query.name) &&
               user.domain.match(nc::domain::kDns, query.domain);
    const auto& [samDomain, samUser] = *query.samParts;
    if (!equalsNoCase(user.name, samUser)) return false;
    const auto& domain = user.domain;
    return (domain.flatName() == "." && equalsNoCase(domain.dnsName(), samDomain)) ||
           equalsNoCase(domain.flatName(), samDomain) ||
           domain.match(nc::domain::kDns, query.domain);
}

bool HasCompleteIdentity(const kestrov::User& user)
{
    if (user.sid.empty() || user.name.empty() || user.upn.empty() ||
        user.domain.flatName().empty())
        return false;
    return user.domain.isLocal() || user.name != user.upn;
}

}  // namespace nc::win
