/*
 * Moves a parsed document from format to format by adding, converting or resetting keys. The first
 * step copies the known keys, type-checked, into a fresh object; the later ones edit in place and
 * start with beginUpgrade, which decides whether the step applies and stamps the new version.
 * Steps have to run in ascending order: one run out of turn raises the version, and the skipped
 * ones then return without adding their keys. Converted keys, such as the group list and the
 * interval in seconds, stay in the document beside their successors.
 */
#include "storage/configuration_upgrades.h"

#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/exceptions.h"
#include "storage/configuration_sections.h"
#include "storage/json_attributes.h"

namespace nc {
namespace {

using json = nlohmann::json;
using namespace attr;

// Checks the root and its version; true when the document is older than `target`, after which
// its "conf_version" is `target`.
bool beginUpgrade(json& document, std::int32_t target)
{
    // Passes for any lower version, not just the one directly below: with target 9, versions up to
    // 8 go on and 9 or above returns false. Calling the step to 9 on a version 5 document would
    // therefore lose the keys of steps 6 to 8.
    if (configurationDocumentVersion(document) > target - 1) return false;
    // The stamp comes before the step's own work. A step that throws afterwards, as the
    // conversions in V9 and V12 can, leaves the new number without the new keys, so the document
    // must be dropped and not upgraded again.
    document["conf_version"] = target;
    return true;
}

void setAttributes(json& document, std::initializer_list<std::pair<const char*, json>> values)
{
    for (const auto& [key, value] : values) document[key] = value;
}

// The single identity server of a legacy document that has no "apis" array.
json legacySingleApi(const json& legacy)
{
    const bool hasId = legacy.contains("api_id");
    const bool hasSecret = legacy.contains("api_secret");
    const bool hasHost = legacy.contains("host");
    // Presence alone is tested here. None of the three keys means no server is configured, while
    // one or two mean an incomplete one, which has its own text; empty values are refused by the
    // reads below.
    if (!hasId && !hasSecret && !hasHost) throw JsonException("apis array attribute is expected");
    if (!(hasId && hasSecret && hasHost))
        throw JsonException("All api_id, api_secret and host attributes are expected");
    json api = json::object();
    api["id"] = getStringAttribute(legacy, "api_id", kRequired, kNotEmpty, {});
    api["secret"] = getStringAttribute(legacy, "api_secret", kRequired, kNotEmpty, {});
    api["host"] = getStringAttribute(legacy, "host", kRequired, kNotEmpty, {});
    json list = json::array();
    list.push_back(std::move(api));
    return list;
}

json legacyApis(const json& legacy)
{
    const auto apis = legacy.find("apis");
    // An "apis" value that is not an array counts as absent, so the single-server keys decide. An
    // empty array does not fall back: it fails the count check in readApiList.
    if (apis == legacy.end() || !apis->is_array()) return legacySingleApi(legacy);
    json list = json::array();
    // The round trip through readApiList applies its checks and drops any other member of an
    // element, as only these three are written back.
    for (const Configuration::Api& api : readApiList(*apis))
        list.push_back(json{{"id", api.id}, {"secret", api.secret}, {"host", api.host}});
    return list;
}

}  // namespace

std::int32_t configurationDocumentVersion(const json& document)
{
    if (!document.is_object()) throw JsonException("Expecting an object as root on configuration");
    return getIntAttribute(document, "conf_version", kOptional, 0);
}

// Unlike the later steps, this one does not test the version, so the caller must choose it for
// version 0 only: on a newer document it would drop the keys added since.
json upgradeConfigurationToV1(const json& legacy)
{
    if (!legacy.is_object()) throw JsonException("Expecting an object as root on configuration");
    json document = json::object();
    document["conf_version"] = 1;
    document["version"] = getStringAttribute(legacy, "version", kRequired, kNotEmpty, {});
    document["platform"] = getStringAttribute(legacy, "platform", kRequired, kNotEmpty, {});
    document["apis"] = legacyApis(legacy);
    document["access_level"] = getIntAttribute(legacy, "access_level", kRequired, 0);
    document["group_bypass"] =
        getStringArrayAttribute(legacy, "group_bypass", kOptional, kMayBeEmpty);
    document["allow_self_signed"] = getBoolAttribute(legacy, "allow_self_signed", kOptional, false);
    // The new document gets all three keys, whether or not the legacy one had them.
    for (const char* key : {"proxy_server", "proxy_bypass", "idm_sspr_url"})
        document[key] = getStringAttribute(legacy, key, kOptional, kMayBeEmpty, {});
    document["multiple_user"] = getBoolAttribute(legacy, "multiple_user", kRequired, false);
    document["enabled_on_uac"] = getBoolAttribute(legacy, "enabled_on_uac", kOptional, false);
    document["alternate_providers"] =
        getStringArrayAttribute(legacy, "alternate_providers", kOptional, kMayBeEmpty);
    return document;
}

void upgradeConfigurationToV2(json& document)
{
    if (!beginUpgrade(document, 2)) return;
    setAttributes(document, {{"adaptive_enabled", true},
                             {"store_seeds", true},
                             {"custom_error_message", ""},
                             {"bypass_interval", 0}});
}

void upgradeConfigurationToV3(json& document)
{
    if (!beginUpgrade(document, 3)) return;
    setAttributes(
        document,
        {{"lang_locale", "en_US"}, {"hide_retry_option", false}, {"passwordless_enabled", false}});
}

// No key changes in this version; the step just moves the number on so that the chain has no gap.
void upgradeConfigurationToV4(json& document) { beginUpgrade(document, 4); }

void upgradeConfigurationToV5(json& document)
{
    if (!beginUpgrade(document, 5)) return;
    setAttributes(document, {{"install_without_idp", false},
                             {"grace_period", 0},
                             {"follow_idp_redirect", false},
                             {"auto_add_plaps", false}});
}

void upgradeConfigurationToV6(json& document)
{
    if (!beginUpgrade(document, 6)) return;
    setAttributes(document, {{"suggest_first_login", false}, {"request_timeout", 30}});
}

void upgradeConfigurationToV7(json& document)
{
    if (!beginUpgrade(document, 7)) return;
    setAttributes(document, {{"ldap_timeout", 30}, {"user_bypass", json::array()}});
}

void upgradeConfigurationToV8(json& document)
{
    if (!beginUpgrade(document, 8)) return;
    setAttributes(document, {{"smartcard_authentication_enabled", false}});
}

void upgradeConfigurationToV9(json& document)
{
    if (!beginUpgrade(document, 9)) return;
    json groupPolicy = groupBypassToMfaPolicy(document);
    // A null result leaves "mfa_policies" as it stands: either it already has a user group policy,
    // or there are no names to carry over.
    if (groupPolicy.is_object()) {
        // Replaces the whole value: the group policy is the only one a version 8 document has.
        json policies = json::object();
        policies["user_groups"] = std::move(groupPolicy);
        document["mfa_policies"] = std::move(policies);
    }
    document["password_expiration_alert"] = 0;
}

void upgradeConfigurationToV10(json& document)
{
    if (!beginUpgrade(document, 10)) return;
    setAttributes(document, {{"change_password_mode", "native"}});
}

void upgradeConfigurationToV11(json& document)
{
    if (!beginUpgrade(document, 11)) return;
    setAttributes(document, {{"login_attempt_timeout", 10}});
}

void upgradeConfigurationToV12(json& document)
{
    if (!beginUpgrade(document, 12)) return;
    document["password_bypass_interval"] = 0;
    // "bypass_interval" was in seconds; its successor is in whole minutes.
    const std::int64_t seconds = getInt64Attribute(document, "bypass_interval", kOptional, 0);
    // Integer division drops the remainder: 150 seconds give 2 minutes, 59 give 0, and a negative
    // value also gives 0. Since V2 resets "bypass_interval" to 0, only a document that started at
    // version 2 or later can bring another value here.
    document["mfa_bypass_interval"] = seconds > 0 ? seconds / 60 : 0;
}

json groupBypassToMfaPolicy(const json& document)
{
    // An existing user group policy wins over the old list, which is then not even read, so its
    // type goes unchecked. The nullptr returned becomes a JSON null, which V9 tells apart with
    // is_object.
    const auto policies = document.find("mfa_policies");
    if (policies != document.end() && policies->is_object() && policies->contains("user_groups"))
        return nullptr;
    std::vector<std::string> groups =
        getStringArrayAttribute(document, "group_bypass", kOptional, kMayBeEmpty);
    // Empty names have to go before the emptiness test: ["", "IT"] gives the groups ["IT"], while
    // [""] gives null and not a policy without groups.
    std::erase(groups, std::string());
    if (groups.empty()) return nullptr;
    json policy = json::object();
    policy["policy"] = "bypass_mfa";
    policy["groups"] = std::move(groups);
    return policy;
}

}  // namespace nc
