/*
 * Checks how configuration documents of versions 0 to 11 are turned into the version 12 form.
 * Small builders make a valid document, each test changes the keys it is about, and the result is
 * either read into a record or passed straight to one upgrade function to see the json itself.
 * Refusals are compared by their whole message. The closing test grows one document through the
 * versions and reads it next to a version 12 document with the same settings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/configuration_upgrades.h"
#include "tests/storage/configuration_test_support.h"

namespace {

using qvtest::json;
using qvtest::readDocument;
using qvtest::readingError;

// A legacy (version 0) document as its installer wrote it, without server keys.
json legacyDocument()
{
    // The missing "conf_version" is what makes this version 0. On its own it is refused for want
    // of "apis", so tests add singleServer() or an array before expecting a record.
    return json::parse(R"({
        "version": "v2", "platform": "windows", "access_level": 1, "multiple_user": true
    })");
}

json singleServer()
{
    // The same values as validApi() under the version 0 key names, so an upgraded document can be
    // compared with validApi() directly.
    return {{"api_id", "api-1"}, {"api_secret", "0a1b2c"}, {"host", "https://idp.test/realm"}};
}

json validApi()
{
    return {{"id", "api-1"}, {"secret", "0a1b2c"}, {"host", "https://idp.test/realm"}};
}

// A document of `version` with the keys its format requires.
json documentOfVersion(int version)
{
    json document = legacyDocument();
    document["conf_version"] = version;
    // Formats from version 1 on carry the servers in this array, in place of the single-server
    // keys of version 0.
    document["apis"] = json::array({validApi()});
    return document;
}

TEST(LegacyDocument, ServerKeys)
{
    struct Case {
        const char* name;
        json keys;
        const char* message;  // empty: accepted
    };
    // One above the limit of 5, with valid elements, so the count is the sole reason for the
    // refusal.
    json sixApis = json::array();
    for (int i = 0; i < 6; ++i) sixApis.push_back(validApi());
    // A lone server key counts as an incomplete set, while none at all leads to the complaint
    // about the missing array.
    const Case cases[] = {
        {"api_id alone",
         {{"api_id", "api-1"}},
         "All api_id, api_secret and host attributes are expected"},
        {"host alone", {{"host", "h"}}, "All api_id, api_secret and host attributes are expected"},
        {"no server key", json::object(), "apis array attribute is expected"},
        {"empty api_secret",
         {{"api_id", "a"}, {"api_secret", ""}, {"host", "h"}},
         "api_secret attribute must not be empty"},
        {"six apis", {{"apis", sixApis}}, "apis must contain between 1 and 5 elements"},
        {"api element text", {{"apis", {"x"}}}, "Expecting each Api element to be an object"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, as update() adds keys and would otherwise carry them into
        // the next one.
        json document = legacyDocument();
        document.update(c.keys);
        EXPECT_EQ(readingError(document), std::string("JSON Validation: ") + c.message) << c.name;
    }
}

TEST(LegacyDocument, SingleServerKeysBecomeOneApi)
{
    json document = legacyDocument();
    document.update(singleServer());
    const nc::Configuration c = readDocument(document);
    ASSERT_EQ(c.apis.size(), 1u);
    EXPECT_EQ(c.apis[0].id, "api-1");
    EXPECT_EQ(c.apis[0].secret, "0a1b2c");
    EXPECT_EQ(c.apis[0].host, "https://idp.test/realm");

    // An "apis" value that is not an array gives way to the single-server keys.
    document["apis"] = validApi();
    // The new id tells the two sources apart: validApi() in "apis" still says api-1, so reading
    // api-2 proves that the single-server keys won.
    document["api_id"] = "api-2";
    EXPECT_EQ(readDocument(document).apis.at(0).id, "api-2");
}

TEST(LegacyDocument, KeysOfLaterFormatsAreDropped)
{
    json document = legacyDocument();
    document.update(singleServer());
    // The values differ from the defaults checked below, so a key that survived the upgrade would
    // show: adaptive_enabled false would not read as true.
    document.update({{"adaptive_enabled", false},
                     {"lang_locale", "fr_FR"},
                     {"legacy_http_communication", true},
                     {"ssl_security_level", 2}});
    const nc::Configuration c = readDocument(document);
    EXPECT_TRUE(c.adaptive_enabled);
    EXPECT_EQ(c.lang_locale, "en_US");
    EXPECT_FALSE(c.legacy_http_communication);
    EXPECT_FALSE(c.ssl_security_level.has_value());
}

TEST(LegacyDocument, RequiredKeys)
{
    for (const char* key : {"multiple_user", "version", "platform", "access_level"}) {
        json document = legacyDocument();
        document.update(singleServer());
        document.erase(key);
        EXPECT_EQ(readingError(document),
                  std::string("JSON Validation: ") + key + " attribute must be present");
    }
}

TEST(LegacyDocument, TheUpgradeBuildsANewDocument)
{
    json legacy = legacyDocument();
    legacy.update(singleServer());
    legacy["unknown"] = 1;
    // Kept to show that the function leaves its argument as it was and returns a separate
    // document.
    const json before = legacy;
    const json upgraded = nc::upgradeConfigurationToV1(legacy);
    EXPECT_EQ(legacy, before);
    EXPECT_EQ(upgraded["conf_version"], 1);
    // contains() is used for absent keys because operator[] on a const json requires the key to
    // exist.
    EXPECT_FALSE(upgraded.contains("unknown"));
    EXPECT_FALSE(upgraded.contains("api_id"));
    EXPECT_EQ(upgraded["apis"], json::array({validApi()}));
    EXPECT_EQ(upgraded["group_bypass"], json::array());
    EXPECT_EQ(upgraded["alternate_providers"], json::array());
}

TEST(UpgradeSteps, BypassIntervalSecondsBecomeMinutes)
{
    struct Case {
        json seconds;  // null: the key is absent
        std::uint32_t minutes;
    };
    // Division by 60 drops the remainder, so 3599 gives 59 and 59 gives 0. Text holding a number
    // is accepted ("120" gives 2), and negative seconds end at 0: -3600 does not become -60.
    const Case cases[] = {
        {3599, 59}, {60, 1}, {59, 0}, {"120", 2}, {-5, 0}, {-3600, 0}, {nullptr, 0}, {600, 10},
    };
    for (const Case& c : cases) {
        json document = documentOfVersion(11);
        if (!c.seconds.is_null()) document["bypass_interval"] = c.seconds;
        const nc::Configuration config = readDocument(document);
        EXPECT_EQ(config.mfa_bypass_interval, c.minutes) << c.seconds.dump();
        // The old single interval feeds the MFA one; the password interval stays at its default.
        EXPECT_EQ(config.password_bypass_interval, 0u);
    }
}

TEST(UpgradeSteps, BypassIntervalMustBeAnIntegerThatFits)
{
    json document = documentOfVersion(11);
    // The last value is 2^63, one more than a signed 64-bit integer can hold, and gets the same
    // message as a wrong type.
    for (const json& seconds : {json(true), json(1.5), json(9223372036854775808u)}) {
        document["bypass_interval"] = seconds;
        EXPECT_EQ(readingError(document),
                  "JSON Validation: bypass_interval attribute must be an integer")
            << seconds.dump();
    }
    // Too many minutes for the interval is refused by its range, not wrapped.
    document["bypass_interval"] = 60 * 4294967296LL;
    // 60 * 4294967296 seconds are 4294967296 minutes, one above the largest 32-bit value. Cut down
    // to 32 bits it would read as 0, so the range has to be checked before narrowing.
    EXPECT_EQ(readingError(document),
              "JSON Validation: mfa_bypass_interval attribute must be between 0 and 4294967295");
}

TEST(UpgradeSteps, KeysOfTheStepsReplaceWhatTheDocumentHeld)
{
    struct Case {
        int version;
        json keys;
        std::function<void(const nc::Configuration&)> check;
    };
    // The version decides which steps still run. A request_timeout of 90 in a version 5 document
    // is overwritten with 30, although the current format knows the key; the installer changes
    // further down introduce it at version 6.
    const Case cases[] = {
        {5,
         {{"request_timeout", 90}},
         [](const nc::Configuration& c) { EXPECT_EQ(c.request_timeout, 30); }},
        {4,
         {{"grace_period", 5}},
         [](const nc::Configuration& c) { EXPECT_EQ(c.grace_period, 0); }},
        {1,
         {{"adaptive_enabled", false}},
         [](const nc::Configuration& c) { EXPECT_TRUE(c.adaptive_enabled); }},
        {11,
         {{"mfa_bypass_interval", 45}},
         [](const nc::Configuration& c) { EXPECT_EQ(c.mfa_bypass_interval, 0u); }},
        // No step runs on a current document: its stale "bypass_interval" is ignored.
        {12,
         {{"bypass_interval", 600}},
         [](const nc::Configuration& c) { EXPECT_EQ(c.mfa_bypass_interval, 0u); }},
        // Keys that no step writes stay as they are.
        {3,
         {{"legacy_http_communication", true}, {"ssl_security_level", 1}},
         [](const nc::Configuration& c) {
             EXPECT_TRUE(c.legacy_http_communication);
             EXPECT_EQ(c.ssl_security_level, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        json document = documentOfVersion(c.version);
        document.update(c.keys);
        c.check(readDocument(document));
    }
}

TEST(UpgradeSteps, GroupBypassBecomesTheGroupPolicy)
{
    json document = documentOfVersion(8);
    document["group_bypass"] = {"", "G", ""};
    const nc::Configuration c = readDocument(document);
    ASSERT_TRUE(c.mfa_policies && c.mfa_policies->user_groups);
    EXPECT_EQ(c.mfa_policies->user_groups->policy, nc::kMfaPolicyBypass);
    // Empty names are dropped: the three elements leave G alone.
    EXPECT_EQ(c.mfa_policies->user_groups->entries, std::vector<std::string>{"G"});
    EXPECT_FALSE(c.mfa_policies->user_organizational_units.has_value());

    // With no usable name there is no policy at all, rather than one with an empty list. The null
    // entry means that the key is left out.
    for (const json& groups : {json::array(), json::array({""}), json()}) {
        json without = documentOfVersion(8);
        if (!groups.is_null()) without["group_bypass"] = groups;
        EXPECT_FALSE(readDocument(without).mfa_policies.has_value()) << groups.dump();
    }

    document["group_bypass"] = {"G", 1};
    // One element of the wrong type refuses the whole list; the good name before it is not kept.
    EXPECT_EQ(readingError(document),
              "JSON Validation: All array group_bypass elements must be strings");
}

TEST(UpgradeSteps, AnExistingGroupPolicyIsKeptAndAUnitPolicyIsReplaced)
{
    const json requestFinance = {{"policy", "request_mfa"}, {"groups", {"Finance"}}};
    json kept = documentOfVersion(8);
    kept["group_bypass"] = {"G"};
    kept["mfa_policies"] = {{"user_groups", requestFinance}};
    json before = kept;
    nc::upgradeConfigurationToV9(kept);
    // The existing user_groups policy wins, and G is not merged into its groups.
    EXPECT_EQ(kept["mfa_policies"], before["mfa_policies"]);

    json replaced = documentOfVersion(8);
    replaced["group_bypass"] = {"G"};
    replaced["mfa_policies"] = {{"user_organizational_units",
                                 {{"policy", "bypass_mfa"}, {"organizational_units", {"OU=x"}}}}};
    nc::upgradeConfigurationToV9(replaced);
    // Without a user_groups policy the whole mfa_policies object is rebuilt from group_bypass, so
    // the unit policy is gone.
    EXPECT_EQ(replaced["mfa_policies"],
              json({{"user_groups", {{"policy", "bypass_mfa"}, {"groups", {"G"}}}}}));
}

TEST(UpgradeSteps, AStepLeavesANewerDocumentAlone)
{
    json document = documentOfVersion(7);
    document["request_timeout"] = 90;
    const json before = document;
    // Both steps lead to versions below 7, so they must leave the document alone, down to its
    // request_timeout of 90 and its version number. The step to 8 is the next one due and does
    // run.
    nc::upgradeConfigurationToV5(document);
    nc::upgradeConfigurationToV6(document);
    EXPECT_EQ(document, before);
    nc::upgradeConfigurationToV8(document);
    EXPECT_EQ(document["conf_version"], 8);

    // A root that is not an object has no version to compare, so the step reports it instead of
    // returning quietly.
    json notAnObject = json::array();
    EXPECT_EQ(qvtest::jsonValidationError([&] { nc::upgradeConfigurationToV3(notAnObject); }),
              "JSON Validation: Expecting an object as root on configuration");
}

// One document per version, each as the installer of that version wrote it, and the version 12
// document that holds the same settings. Both must read into the same record.
struct VersionCase {
    int version;
    json document;
    json current;
};

// Both forms grow by patches, so a setting stays until a later version changes or removes it:
// store_seeds is false from version 2 and true again from version 6.
std::vector<VersionCase> installerDocuments()
{
    // What each version's installer adds to (or, with null, removes from) the previous one, and
    // how the current form of the document changes with it.
    struct Change {
        json installed;
        json current;
    };
    const json api2 = {{"id", "api-2"}, {"secret", "3d4e5f"}, {"host", "https://idp2.test/realm"}};
    // The position is the version, so the order matters and a new version needs its own entry. The
    // second part holds what the upgrade should yield: a bypass_interval of 600 pairs with 10
    // minutes, 3599 with 59.
    const Change changes[] = {
        {{{"version", "v2"},
          {"platform", "windows"},
          {"api_id", "api-1"},
          {"api_secret", "0a1b2c"},
          {"host", "https://idp.test/realm"},
          {"access_level", 1},
          {"multiple_user", true},
          {"group_bypass", {"", "Admins"}},
          {"allow_self_signed", true},
          {"enabled_on_uac", true},
          {"proxy_server", "proxy.test:3128"},
          {"proxy_bypass", "*.corp"},
          {"idm_sspr_url", "https://sspr.test"},
          {"alternate_providers", {"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}"}}},
         {{"version", "v2"},
          {"apis", {validApi()}},
          {"access_level", 1},
          {"multiple_user", true},
          {"allow_self_signed", true},
          {"enabled_on_uac", true},
          {"proxy_server", "proxy.test:3128"},
          {"proxy_bypass", "*.corp"},
          {"idm_sspr_url", "https://sspr.test"},
          {"alternate_providers", {"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}"}},
          {"mfa_policies", {{"user_groups", {{"policy", "bypass_mfa"}, {"groups", {"Admins"}}}}}}}},
        {{{"conf_version", 1},
          {"api_id", nullptr},
          {"api_secret", nullptr},
          {"host", nullptr},
          {"apis", {validApi(), api2}}},
         {{"apis", {validApi(), api2}}}},
        {{{"conf_version", 2},
          {"adaptive_enabled", false},
          {"store_seeds", false},
          {"custom_error_message", "Call 5555"},
          {"bypass_interval", 600}},
         {{"adaptive_enabled", false},
          {"store_seeds", false},
          {"custom_error_message", "Call 5555"},
          {"mfa_bypass_interval", 10}}},
        {{{"conf_version", 3},
          {"lang_locale", "fr_FR"},
          {"hide_retry_option", true},
          {"passwordless_enabled", true}},
         {{"lang_locale", "fr_FR"}, {"hide_retry_option", true}, {"passwordless_enabled", true}}},
        {{{"conf_version", 4}}, json::object()},
        {{{"conf_version", 5},
          {"adaptive_enabled", true},
          {"install_without_idp", true},
          {"grace_period", 5},
          {"follow_idp_redirect", true},
          {"auto_add_plaps", true}},
         {{"adaptive_enabled", true},
          {"install_without_idp", true},
          {"grace_period", 5},
          {"follow_idp_redirect", true},
          {"auto_add_plaps", true}}},
        {{{"conf_version", 6},
          {"store_seeds", true},
          {"suggest_first_login", true},
          {"request_timeout", 45}},
         {{"store_seeds", true}, {"suggest_first_login", true}, {"request_timeout", 45}}},
        {{{"conf_version", 7}, {"ldap_timeout", 60}, {"user_bypass", {"svc-backup", ""}}},
         {{"ldap_timeout", 60}, {"user_bypass", {"svc-backup", ""}}}},
        {{{"conf_version", 8}, {"smartcard_authentication_enabled", true}},
         {{"smartcard_authentication_enabled", true}}},
        {{{"conf_version", 9},
          {"group_bypass", nullptr},
          {"password_expiration_alert", 14},
          {"mfa_policies",
           {{"user_groups", {{"policy", "request_mfa"}, {"groups", {"Finance"}}}},
            {"user_organizational_units",
             {{"policy", "bypass_mfa"}, {"organizational_units", {"OU=Lab,DC=corp"}}}}}}},
         {{"password_expiration_alert", 14},
          {"mfa_policies",
           {{"user_groups", {{"policy", "request_mfa"}, {"groups", {"Finance"}}}},
            {"user_organizational_units",
             {{"policy", "bypass_mfa"}, {"organizational_units", {"OU=Lab,DC=corp"}}}}}}}},
        {{{"conf_version", 10}, {"change_password_mode", "built_in"}},
         {{"change_password_mode", "built_in"}}},
        {{{"conf_version", 11}, {"login_attempt_timeout", 30}, {"bypass_interval", 3599}},
         {{"login_attempt_timeout", 30}, {"mfa_bypass_interval", 59}}},
    };

    // The current document of a default installation: every key written out.
    json current = json::parse(R"({
        "conf_version": 12, "version": "v1", "platform": "windows", "apis": [],
        "access_level": 0, "allow_self_signed": false, "adaptive_enabled": true,
        "store_seeds": true, "proxy_server": "", "proxy_bypass": "", "lang_locale": "en_US",
        "user_bypass": [], "legacy_http_communication": false, "ssl_certificate_path": "",
        "grace_period": 0, "install_without_idp": false, "custom_error_message": "",
        "follow_idp_redirect": false, "suggest_first_login": false, "request_timeout": 30,
        "ldap_timeout": 30, "login_attempt_timeout": 10, "mfa_bypass_interval": 0,
        "hide_retry_option": false, "idm_sspr_url": "", "multiple_user": false,
        "enabled_on_uac": false, "alternate_providers": [], "passwordless_enabled": false,
        "auto_add_plaps": false, "smartcard_authentication_enabled": false,
        "password_expiration_alert": 0, "change_password_mode": "native",
        "password_bypass_interval": 0
    })");
    json document = json::object();
    std::vector<VersionCase> cases;
    for (int version = 0; version <= 11; ++version) {
        // merge_patch merges objects key by key, replaces arrays whole and deletes keys patched
        // with null. That is how version 1 loses api_id and version 9 loses group_bypass.
        document.merge_patch(changes[version].installed);
        // The starting document has an empty "apis"; the patch for version 0 fills it before the
        // first case is stored. No patch here sets "conf_version", so it remains 12.
        current.merge_patch(changes[version].current);
        cases.push_back({version, document, current});
    }
    return cases;
}

TEST(UpgradeSteps, EveryInstallerVersionReadsLikeItsCurrentForm)
{
    for (const VersionCase& c : installerDocuments()) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        // Confirms that the builder produced the intended input: version 0 is recognised by the
        // missing key.
        EXPECT_EQ(c.document.contains("conf_version"), c.version != 0);
        // Read through the same reader but without upgrade steps, so a difference points to a step
        // or to the table of changes.
        const nc::Configuration expected = readDocument(c.current);
        qvtest::expectSameRecord(readDocument(c.document), expected);
        // The expectation itself is not the default record.
        EXPECT_EQ(expected.version, "v2");
        EXPECT_EQ(expected.access_level, nc::kLocalOnly);
    }
}

}  // namespace
