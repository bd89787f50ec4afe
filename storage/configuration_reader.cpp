/*
 * Turns the text of the configuration document into a Configuration record in three stages: parse
 * it, upgrade the parsed document version by version, then read and validate the result. The
 * stages depend on that order, since readCurrentFormat knows the keys of the current format alone.
 * Upgrades change the document in memory; the text passed in stays as it is. The first broken rule
 * ends the reading with an exception, so a caller gets a complete record or none.
 */
#include "storage/configuration_reader.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/concat.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "storage/configuration_sections.h"
#include "storage/configuration_upgrades.h"
#include "storage/json_attributes.h"

namespace {

using json = nlohmann::json;
using namespace nc::attr;
using nc::JsonException;

using UpgradeStep = void (*)(json&);
// The step from version i + 1 to version i + 2; version 0 has a step of its own.
constexpr UpgradeStep kUpgradeSteps[] = {
    nc::upgradeConfigurationToV2,  nc::upgradeConfigurationToV3,  nc::upgradeConfigurationToV4,
    nc::upgradeConfigurationToV5,  nc::upgradeConfigurationToV6,  nc::upgradeConfigurationToV7,
    nc::upgradeConfigurationToV8,  nc::upgradeConfigurationToV9,  nc::upgradeConfigurationToV10,
    nc::upgradeConfigurationToV11, nc::upgradeConfigurationToV12,
};
// Version 12 needs 11 steps, the last at index 10 for documents of version 11. Raising the current
// version without adding a step stops the build here instead of indexing past the table; the order
// of the steps is not checked.
static_assert(std::size(kUpgradeSteps) == nc::kCurrentConfigurationVersion - 1);

// The parser's message without the excerpt of the input it ends with ("; last read: '...'"): the
// excerpt can be part of an API secret, and the message is logged.
std::string parserMessageWithoutInput(std::string message)
{
    // Cuts from the mark to the end of the message, so text following the excerpt goes as well. A
    // message without the mark is returned unchanged.
    const std::size_t excerpt = message.find("; last read: ");
    if (excerpt != std::string::npos) message.erase(excerpt);
    return message;
}

json parseDocument(const std::string& text)
{
    try {
        // With these arguments a syntax error throws instead of yielding a discarded value, and a
        // comment inside the document counts as a syntax error.
        return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::parse_error& e) {
        // The parse error has to be converted here. The handler in jsonDeserializeConfiguration
        // would catch it too, but passes on the library's message whole, excerpt included.
        throw JsonException(parserMessageWithoutInput(e.what()));
    }
}

void upgradeToCurrentVersion(json& document)
{
    // The version is taken from the document again after each step, so a step must raise it
    // itself; one that left it unchanged would be repeated without end. A document of version 10
    // goes through kUpgradeSteps[9] and kUpgradeSteps[10], then reads 12 and the loop ends.
    for (std::int32_t version = nc::configurationDocumentVersion(document);
         version != nc::kCurrentConfigurationVersion;
         version = nc::configurationDocumentVersion(document)) {
        // Must precede the table access below: version -1 or 13 would index outside kUpgradeSteps.
        if (version < 0 || version > nc::kCurrentConfigurationVersion)
            throw nc::Exception(nc::err::GENERIC_ERROR, "jsonDeserializeConfiguration",
                                nc::concat("Invalid conf_version attribute '", version,
                                           "'. Value must be a number between 0 and ",
                                           nc::kCurrentConfigurationVersion));
        // The step from version 0 returns a new document that replaces the old one; the steps in
        // the table edit the document in place.
        if (version == 0)
            document = nc::upgradeConfigurationToV1(document);
        else
            kUpgradeSteps[version - 1](document);
    }
}

void requireRange(std::int64_t value, const char* key, std::int64_t low, std::int64_t high,
                  const char* unit)
{
    // Both limits are allowed values: for 1 to 100, the values 1 and 100 pass while 0 and 101
    // fail.
    if (value < low || value > high)
        throw JsonException(nc::concat(key, " attribute must be a number in between ", low, " and ",
                                       high, " ", unit, "."));
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": 38 characters, braces first and last, dashes at 9,
// 14, 19 and 24, nothing but braces, dashes and hexadecimal digits.
bool isBracedGuid(std::string_view text)
{
    // The length is tested first, which keeps front() and back() valid for an empty text and the
    // dash positions below within range.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t dash : {9, 14, 19, 24})
        if (text[dash] != '-') return false;
    // The cast matters for bytes above 127: where char is signed they are negative, and
    // std::isxdigit is undefined for such values.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == '{' || c == '}' || c == '-' || std::isxdigit(static_cast<unsigned char>(c));
    });
}

// The comparison is exact, including case. A document without the key does not fail here, because
// the caller supplies "native" as the default.
std::int32_t changePasswordModeFromString(const std::string& text)
{
    if (text == "native") return nc::kChangePasswordNative;
    if (text == "built_in") return nc::kChangePasswordBuiltIn;
    if (text == "idm_sspr") return nc::kChangePasswordIdmSspr;
    throw JsonException("'" + text + "' unsupported change password mode");
}

void setMfaPolicy(
    nc::Configuration& config,
    std::optional<nc::Configuration::MfaPolicy> nc::Configuration::MfaPolicies::*member,
    std::optional<nc::Configuration::MfaPolicy> policy)
{
    // Returning before the container is created keeps mfa_policies empty when the document has
    // neither policy. A second policy finds the container already there and leaves the first in
    // place.
    if (!policy) return;
    if (!config.mfa_policies) config.mfa_policies.emplace();
    (*config.mfa_policies).*member = std::move(policy);
}

// Reads the keys of the current format in a fixed order; each rule is applied where its last
// key has been read, so the first failing rule is always the same one.
nc::Configuration readCurrentFormat(const json& root)
{
    nc::Configuration config;
    config.conf_version = nc::getIntAttribute(root, "conf_version", kRequired, 0);

    config.version = nc::getStringAttribute(root, "version", kRequired, kNotEmpty, {});
    if (config.version != "v1" && config.version != "v2")
        throw JsonException("Version specified in version attribute is not supported");

    config.platform = nc::getStringAttribute(root, "platform", kRequired, kNotEmpty, {});
    if (config.platform != "windows") throw JsonException("platform attribute must be \"windows\"");

    const auto apis = root.find("apis");
    // A missing key must be ruled out before is_array(), since the end iterator cannot be
    // dereferenced.
    if (apis == root.end() || !apis->is_array())
        throw JsonException("apis array attribute is expected");
    config.apis = nc::readApiList(*apis);

    config.access_level = nc::getIntAttribute(root, "access_level", kRequired, 0);
    config.allow_self_signed = nc::getBoolAttribute(root, "allow_self_signed", kOptional, false);
    config.adaptive_enabled = nc::getBoolAttribute(root, "adaptive_enabled", kOptional, true);
    config.store_seeds = nc::getBoolAttribute(root, "store_seeds", kOptional, true);
    config.proxy_server = nc::getStringAttribute(root, "proxy_server", kOptional, kMayBeEmpty, {});
    config.proxy_bypass = nc::getStringAttribute(root, "proxy_bypass", kOptional, kMayBeEmpty, {});
    config.lang_locale = nc::getStringAttribute(root, "lang_locale", kOptional, kNotEmpty, "en_US");
    config.user_bypass = nc::getStringArrayAttribute(root, "user_bypass", kOptional, kMayBeEmpty);
    config.legacy_http_communication =
        nc::getBoolAttribute(root, "legacy_http_communication", kOptional, false);
    config.ssl_certificate_path =
        nc::getStringAttribute(root, "ssl_certificate_path", kOptional, kMayBeEmpty, {});
    // Keeps "not configured" apart from a configured 0: without the key the optional stays empty.
    // As the key is known to be present, the default of 0 is not used.
    if (root.contains("ssl_security_level"))
        config.ssl_security_level = nc::getIntAttribute(root, "ssl_security_level", kRequired, 0);

    config.grace_period = nc::getIntAttribute(root, "grace_period", kOptional, 0);
    // Zero, the default, is accepted; negative values fail.
    if (config.grace_period < 0) throw JsonException("grace_period attribute must be positive");

    config.install_without_idp =
        nc::getBoolAttribute(root, "install_without_idp", kOptional, false);
    // One of the two conditions is enough: 7 days of grace at level 0 pass, and so does no grace
    // at level 3, while no grace at level 0 fails.
    if (config.install_without_idp && config.grace_period < 1 &&
        config.access_level < nc::kGlobalOff)
        throw JsonException(
            "A valid 'grace_period' or 'access_level' attribute must be configured "
            "to use the attribute install_without_idp");

    config.custom_error_message =
        nc::getStringAttribute(root, "custom_error_message", kOptional, kMayBeEmpty, {});

    config.follow_idp_redirect =
        nc::getBoolAttribute(root, "follow_idp_redirect", kOptional, false);
    // adaptive_enabled defaults to true, so this fails only for a document that turns it off
    // explicitly.
    if (config.follow_idp_redirect && !config.adaptive_enabled)
        throw JsonException(
            "adaptive_enabled can not be disabled if follow_idp_redirect is enabled");

    config.suggest_first_login =
        nc::getBoolAttribute(root, "suggest_first_login", kOptional, false);
    if (config.suggest_first_login) {
        // Both switches default to true, so leaving them out of the document satisfies this rule.
        if (!config.adaptive_enabled || !config.store_seeds)
            throw JsonException(
                "suggest_first_login can not be enabled if adaptive_enabled or "
                "store_seeds are disabled");
        // Level 3 itself is refused along with 4, as neither asks for a second factor.
        if (config.access_level >= nc::kGlobalOff)
            throw JsonException(
                nc::concat("suggest_first_login can not be enabled if access_level "
                           "is greather than ",
                           static_cast<int>(nc::kGlobalOff)));
    }

    config.request_timeout = nc::getIntAttribute(root, "request_timeout", kOptional, 30);
    // The default of 30 lies inside the range, so a document without the key passes; the same
    // holds for the other two timeouts.
    requireRange(config.request_timeout, "request_timeout", 1, 100, "seconds");
    config.ldap_timeout = nc::getIntAttribute(root, "ldap_timeout", kOptional, 30);
    requireRange(config.ldap_timeout, "ldap_timeout", 1, 300, "seconds");

    setMfaPolicy(config, &nc::Configuration::MfaPolicies::user_groups,
                 nc::parseMfaPolicies::userGroups(root));

    config.login_attempt_timeout =
        nc::getIntAttribute(root, "login_attempt_timeout", kOptional, 10);
    requireRange(config.login_attempt_timeout, "login_attempt_timeout", 10, 120, "minutes");

    setMfaPolicy(config, &nc::Configuration::MfaPolicies::user_organizational_units,
                 nc::parseMfaPolicies::userOrganizationalUnits(root));

    config.mfa_bypass_interval = nc::getUInt32Attribute(root, "mfa_bypass_interval", kOptional, 0);
    config.hide_retry_option = nc::getBoolAttribute(root, "hide_retry_option", kOptional, false);
    config.idm_sspr_url = nc::getStringAttribute(root, "idm_sspr_url", kOptional, kMayBeEmpty, {});

    // The level was read much earlier and is tested here for the first time, so the rules above
    // can meet a value out of range. Level 9 with suggest_first_login on is already refused by
    // that rule, with its message, and does not get this far.
    if (config.access_level < nc::kGlobalOn || config.access_level > nc::kSSPROnly)
        throw JsonException("access_level attribute must be between 0 and 4");
    if (config.access_level == nc::kSSPROnly && config.idm_sspr_url.empty())
        throw JsonException("idm_sspr_url can not be empty if access_level is 4");

    config.multiple_user = nc::getBoolAttribute(root, "multiple_user", kRequired, false);
    config.enabled_on_uac = nc::getBoolAttribute(root, "enabled_on_uac", kOptional, false);

    config.alternate_providers =
        nc::getStringArrayAttribute(root, "alternate_providers", kOptional, kMayBeEmpty);
    // An absent or empty list passes, because all_of is true for no elements; a single malformed
    // entry rejects the whole document.
    if (!std::all_of(config.alternate_providers.begin(), config.alternate_providers.end(),
                     [](const std::string& entry) { return isBracedGuid(entry); }))
        throw JsonException("alternate_providers attribute must be an array of GUIDs");

    config.passwordless_enabled =
        nc::getBoolAttribute(root, "passwordless_enabled", kOptional, false);
    config.auto_add_plaps = nc::getBoolAttribute(root, "auto_add_plaps", kOptional, false);
    config.smartcard_authentication_enabled =
        nc::getBoolAttribute(root, "smartcard_authentication_enabled", kOptional, false);
    config.password_expiration_alert =
        nc::getIntAttribute(root, "password_expiration_alert", kOptional, 0);

    config.change_password_mode = changePasswordModeFromString(
        nc::getStringAttribute(root, "change_password_mode", kOptional, kNotEmpty, "native"));
    // Asks for the address independently of the access level: level 0 with mode "idm_sspr" and no
    // address fails here, although the earlier test concerned level 4 alone.
    if (config.change_password_mode == nc::kChangePasswordIdmSspr && config.idm_sspr_url.empty())
        throw JsonException("idm_sspr_url can not be empty if change password mode is idm_sspr");

    config.password_bypass_interval =
        nc::getUInt32Attribute(root, "password_bypass_interval", kOptional, 0);
    // Either interval may be set alone; 60 and 30 together fail, since 0 is what switches one off.
    if (config.password_bypass_interval != 0 && config.mfa_bypass_interval != 0)
        throw JsonException(
            "password_bypass_interval can not be enabled if mfa_bypass_interval is enabled");
    // The limit is seven days: 7 * 24 * 60 = 10080, and that value itself is still accepted.
    if (config.password_bypass_interval > 10080)
        throw JsonException("password_bypass_interval attribute must not exceed 10080 minutes");

    return config;
}

}  // namespace

nc::Configuration jsonDeserializeConfiguration(const std::string& text)
{
    try {
        // The upgrade and the reading stay inside the try block because both work on library
        // values whose conversions can throw. The nc exceptions they raise are not json::exception
        // and pass through the handler with their own code and message.
        json document = parseDocument(text);
        upgradeToCurrentVersion(document);
        return readCurrentFormat(document);
    } catch (const json::exception& e) {
        // Type errors of the conversions; the reader's own failures are nc exceptions already.
        throw JsonException(e.what());
    }
}
