/*
 * Turns the composite parts of a parsed document into typed records, throwing on the first thing
 * that does not fit. Both policy readers look their member up through findPolicyMember, where
 * absence ends as an empty optional, and then hand it to readPolicy together with the list key,
 * list check and error text that differ between them. The functions keep no state and do not
 * modify the JSON, so they can be called in any order.
 */
#include "storage/configuration_sections.h"

#include <nlohmann/json.hpp>

#include "directory/domain/domain_join.h"
#include "directory/mfa_policy_lists/mfa_policy_lists.h"
#include "runtime/exceptions.h"
#include "storage/json_attributes.h"

namespace nc {
namespace {

using json = nlohmann::json;
using namespace attr;

// The error text in readApiList spells this limit out as "5", so the two have to change together.
constexpr std::size_t kMaxApis = 5;

using ListCheck = bool (*)(const std::vector<std::string>&);

// The member `name` of "mfa_policies", or null when either is absent.
const json* findPolicyMember(const json& root, const char* name)
{
    const auto policies = root.find("mfa_policies");
    if (policies == root.end()) return nullptr;
    if (!policies->is_object())
        throw JsonException("Expecting 'mfa_policies' element to be an object");
    const auto member = policies->find(name);
    // The pointer leads into `root` and is usable only while that document lives unmodified. A
    // member present with the value null still gives a pointer, and readPolicy then refuses it as
    // a non-object.
    return member == policies->end() ? nullptr : &*member;
}

Configuration::MfaPolicy readPolicy(const json& member, const std::string& name,
                                    const char* listKey, ListCheck isValidList,
                                    const std::string& invalidListMessage)
{
    if (!member.is_object())
        throw JsonException("Expecting '" + name + "' element to be an object");
    Configuration::MfaPolicy policy;
    policy.entries = getStringArrayAttribute(member, listKey, kRequired, kNotEmpty);
    // The list is checked before the policy name is read, so a member with both wrong reports the
    // list.
    if (!isValidList(policy.entries)) throw JsonException(invalidListMessage);
    policy.policy =
        mfaPolicyFromString(getStringAttribute(member, "policy", kRequired, kNotEmpty, {}));
    return policy;
}

}  // namespace

std::vector<Configuration::Api> readApiList(const json& apis)
{
    std::vector<Configuration::Api> list;
    for (const json& element : apis) {
        if (!element.is_object()) throw JsonException("Expecting each Api element to be an object");
        Configuration::Api api;
        api.id = getStringAttribute(element, "id", kRequired, kNotEmpty, {});
        api.secret = getStringAttribute(element, "secret", kRequired, kNotEmpty, {});
        api.host = getStringAttribute(element, "host", kRequired, kNotEmpty, {});
        list.push_back(std::move(api));
    }
    if (list.empty() || list.size() > kMaxApis)
        throw JsonException("apis must contain between 1 and 5 elements");
    return list;
}

namespace parseMfaPolicies {

std::optional<Configuration::MfaPolicy> userGroups(const json& root)
{
    const json* member = findPolicyMember(root, "user_groups");
    if (member == nullptr) return std::nullopt;
    return readPolicy(*member, "user_groups", "groups", user_groups_mfa_policy::isValidGroupList,
                      "user_groups unsupported group");
}

std::optional<Configuration::MfaPolicy> userOrganizationalUnits(const json& root)
{
    const json* member = findPolicyMember(root, "user_organizational_units");
    // Absence is settled before the join type is asked for, so a document without this member is
    // still accepted on an Azure AD computer.
    if (member == nullptr) return std::nullopt;
    // Organisational units exist only in Active Directory.
    if (domain::GetDomainJoinType() == domain::kAzure)
        throw JsonException(
            "The setting 'user_organizational_units' it's not supported for AzureAD's computers.");
    return readPolicy(*member, "user_organizational_units", "organizational_units",
                      user_ou_mfa_policy::isValidOuList,
                      "user_organizational_units invalid format: Unable to parse User "
                      "Organizational Unit from configuration");
}

}  // namespace parseMfaPolicies

}  // namespace nc
