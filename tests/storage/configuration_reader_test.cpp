/*
 * Gives JSON documents to the configuration reader and compares the record or the exact error text
 * that comes back. The table tests start each case from a fresh minimalDocument(), change it
 * through an Edit, and pass it to readingError() for a refusal or to readDocument() for a record
 * to check. A refusal reports a single rule, so documents that break several rules at once also
 * pin the order in which the rules run. The last tests skip the document helpers' reading
 * functions and hand raw text to jsonDeserializeConfiguration, to cover what happens while the
 * text is being parsed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "storage/configuration_reader.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::json;
using qvtest::minimalDocument;
using qvtest::readDocument;
using qvtest::readingError;

using Edit = std::function<void(json&)>;

json apiEntry(int n)
{
    return {{"id", "api-" + std::to_string(n)},
            {"secret", "5ec7e7"},
            {"host", "https://h" + std::to_string(n)}};
}

// Entries are numbered from 1, so the one at index 5 is api-6. Starting from json::array() keeps
// the result an array even for a count of 0, where a default json would be null.
json apiList(int count)
{
    json list = json::array();
    for (int n = 1; n <= count; ++n) list.push_back(apiEntry(n));
    return list;
}

// Sets the given keys of the document.
Edit set(json values)
{
    // The values are captured by copy because the Edit runs after set() has returned. update()
    // replaces whole top-level values and does not merge nested ones: setting mfa_policies drops
    // whatever was under that key. Keys that are not given stay as they are.
    return [values](json& document) { document.update(values); };
}

Edit erase(const char* key)
{
    // Only the pointer is captured, so the key must outlive the Edit; string literals do. Erasing
    // a key that is absent does nothing.
    return [key](json& document) { document.erase(key); };
}

// Letters of both cases and the braces are part of the accepted form. EveryKeyIsRead has the same
// text in its document and expects it back unchanged.
const char* const kGuid = "{1b4A6c0E-9f3d-4e2b-8c7a-0D5e6F7a8B9c}";

TEST(ConfigurationReader, MinimalDocumentGivesTheDefaults)
{
    // Apart from conf_version and apis, the expected record is a default one. Any other key the
    // minimal document holds must therefore carry its default value, and a change to a default in
    // the record shows up here.
    const nc::Configuration c = readDocument(minimalDocument());
    nc::Configuration expected;
    expected.conf_version = 12;
    expected.apis = {{"api-1", "0a1b2c3d", "https://idp.test/realm"}};
    qvtest::expectSameRecord(c, expected);
}

TEST(ConfigurationReader, EveryKeyIsRead)
{
    // The values have to satisfy the rules between keys as well. suggest_first_login needs
    // adaptive_enabled and store_seeds on and an access_level below 3; idm_sspr needs a non-empty
    // idm_sspr_url; and password_bypass_interval stays 0 because mfa_bypass_interval is set. The
    // three timeouts sit on their upper bounds of 100, 300 and 120. The last key is unknown to the
    // reader and must be passed over, nested values included.
    const json document = json::parse(R"({
        "conf_version": 12, "version": "v2", "platform": "windows",
        "apis": [{"id": "a", "secret": "b", "host": "c"}, {"id": "d", "secret": "e", "host": "f"}],
        "access_level": 2, "allow_self_signed": true, "adaptive_enabled": true, "store_seeds": true,
        "proxy_server": "proxy:3128", "proxy_bypass": "*.corp", "lang_locale": "es_ES",
        "user_bypass": ["svc", ""], "legacy_http_communication": true,
        "ssl_certificate_path": "/etc/ca.pem", "ssl_security_level": "-1", "grace_period": 7,
        "install_without_idp": true, "custom_error_message": "Call 5555",
        "follow_idp_redirect": true, "suggest_first_login": true, "request_timeout": 100,
        "ldap_timeout": 300, "login_attempt_timeout": 120, "mfa_bypass_interval": 4294967295,
        "mfa_policies": {"user_groups": {"groups": ["G1", "CORP\\G2"], "policy": "request_mfa"},
                         "user_organizational_units": {"organizational_units": ["OU=x,DC=y"],
                                                       "policy": "bypass_mfa"}},
        "hide_retry_option": true, "idm_sspr_url": "https://sspr", "multiple_user": true,
        "enabled_on_uac": true, "alternate_providers": ["{1b4A6c0E-9f3d-4e2b-8c7a-0D5e6F7a8B9c}"],
        "passwordless_enabled": true, "auto_add_plaps": true,
        "smartcard_authentication_enabled": true, "password_expiration_alert": -3,
        "change_password_mode": "idm_sspr", "password_bypass_interval": 0,
        "a_key_of_another_format": {"nested": [1, 2, {"x": null}]}
    })");
    // Four keys of the document are not set here because they carry the default: platform,
    // adaptive_enabled, store_seeds and password_bypass_interval. This test would not notice if
    // one of them were not read.
    nc::Configuration expected;
    expected.version = "v2";
    expected.apis = {{"a", "b", "c"}, {"d", "e", "f"}};
    expected.access_level = nc::kRemoteOnly;
    expected.allow_self_signed = true;
    expected.proxy_server = "proxy:3128";
    expected.proxy_bypass = "*.corp";
    expected.conf_version = 12;
    expected.lang_locale = "es_ES";
    // The empty text stays in the list; entries are not filtered.
    expected.user_bypass = {"svc", ""};
    expected.legacy_http_communication = true;
    expected.ssl_certificate_path = "/etc/ca.pem";
    // The document has this number as the text "-1", so numeric texts are converted, sign
    // included.
    expected.ssl_security_level = -1;
    expected.install_without_idp = true;
    expected.grace_period = 7;
    expected.custom_error_message = "Call 5555";
    expected.follow_idp_redirect = true;
    expected.suggest_first_login = true;
    expected.request_timeout = 100;
    expected.ldap_timeout = 300;
    // Order matters in these braces: user_groups comes before user_organizational_units, and in
    // each policy the mode comes before the entries, while the document lists the entries first.
    expected.mfa_policies = nc::Configuration::MfaPolicies{
        nc::Configuration::MfaPolicy{nc::kMfaPolicyRequest, {"G1", "CORP\\G2"}},
        nc::Configuration::MfaPolicy{nc::kMfaPolicyBypass, {"OU=x,DC=y"}}};
    expected.login_attempt_timeout = 120;
    // The largest value of 32 unsigned bits. It would not fit a signed 32-bit field.
    expected.mfa_bypass_interval = 4294967295u;
    expected.hide_retry_option = true;
    expected.idm_sspr_url = "https://sspr";
    expected.multiple_user = true;
    expected.enabled_on_uac = true;
    expected.alternate_providers = {kGuid};
    expected.passwordless_enabled = true;
    expected.auto_add_plaps = true;
    expected.smartcard_authentication_enabled = true;
    expected.password_expiration_alert = -3;
    expected.change_password_mode = nc::kChangePasswordIdmSspr;
    qvtest::expectSameRecord(readDocument(document), expected);
}

// One way to spoil the minimal document, and the refusal it must lead to. The name is only printed
// when the case fails.
struct RefusedCase {
    const char* name;
    Edit edit;
    const char* message;  // after "JSON Validation: "
};

// Each case edits its own document, so edits never add up from case to case. The whole message is
// compared, prefix included, and EXPECT_EQ lets the remaining cases run after a failure.
void expectRefused(const std::vector<RefusedCase>& cases)
{
    for (const RefusedCase& c : cases) {
        json document = minimalDocument();
        c.edit(document);
        EXPECT_EQ(readingError(document), std::string("JSON Validation: ") + c.message) << c.name;
    }
}

// Documents here break more than one rule, or come close to it, and the message shows which check
// ran first. For suggest_first_login the order is: adaptive_enabled and store_seeds, then its
// limit on access_level, then the range of access_level. That is why access 4 without seeds gets
// the message about seeds. A grace_period of -1 is reported as negative before install_without_idp
// is looked at, and 10081 minutes next to an mfa_bypass_interval of 30 is reported as a conflict
// of intervals, not as too long.
TEST(ConfigurationReader, TheRuleThatComesFirstIsTheOneReported)
{
    // Both switches are on so that the rule about adaptive_enabled and store_seeds is met and
    // cannot hide the access_level rule. The lambdas may hold this by reference because
    // expectRefused runs them before it returns.
    const json suggestWithSeeds = {
        {"suggest_first_login", true}, {"adaptive_enabled", true}, {"store_seeds", true}};
    expectRefused({
        // suggest_first_login is checked before the range of access_level
        {"access 7 + suggest",
         [&](json& d) {
             d.update(suggestWithSeeds);
             // 7 also lies outside 0 to 4, but the range check comes later and is not the one
             // reported.
             d["access_level"] = 7;
         },
         "suggest_first_login can not be enabled if access_level is greather than 3"},
        {"access 3 + suggest",
         [&](json& d) {
             d.update(suggestWithSeeds);
             // 3 is a valid access_level by itself; only the combination is refused. With 2 the
             // same combination is read, as AcceptsTheBoundsAndOtherAllowedForms shows.
             d["access_level"] = 3;
         },
         "suggest_first_login can not be enabled if access_level is greather than 3"},
        {"suggest without adaptive",
         set({{"suggest_first_login", true}, {"adaptive_enabled", false}}),
         "suggest_first_login can not be enabled if adaptive_enabled or store_seeds are disabled"},
        {"suggest without seeds, access 4",
         set({{"suggest_first_login", true}, {"store_seeds", false}, {"access_level", 4}}),
         "suggest_first_login can not be enabled if adaptive_enabled or store_seeds are disabled"},
        {"follow without adaptive",
         set({{"follow_idp_redirect", true}, {"adaptive_enabled", false}}),
         "adaptive_enabled can not be disabled if follow_idp_redirect is enabled"},
        {"install_without_idp, grace 0, access 2",
         set({{"install_without_idp", true}, {"access_level", 2}}),
         "A valid 'grace_period' or 'access_level' attribute must be configured to use the "
         "attribute install_without_idp"},
        {"negative grace before install_without_idp",
         set({{"grace_period", -1}, {"install_without_idp", true}}),
         "grace_period attribute must be positive"},
        {"both intervals, password too long",
         set({{"password_bypass_interval", 10081}, {"mfa_bypass_interval", 30}}),
         "password_bypass_interval can not be enabled if mfa_bypass_interval is enabled"},
        {"bad version before missing apis",
         [](json& d) {
             // A lambda is used because set() and erase() each give an Edit of their own and this
             // case needs both changes.
             d["version"] = "V1";
             d.erase("apis");
         },
         "Version specified in version attribute is not supported"},
        {"sixth api is read before the count",
         [](json& d) {
             d["apis"] = apiList(6);
             // Index 5 is the sixth entry, one more than the five allowed. Since its empty host is
             // reported, every entry is read before the entries are counted; with valid hosts the
             // same list gets the message about the count.
             d["apis"][5]["host"] = "";
         },
         "host attribute must not be empty"},
    });
}

// Most cases put a value just past a bound: 0 and 101 for a range of 1 to 100, 9 and 121 for 10 to
// 120. Others are far too large on purpose. 4294967299 is 2^32 + 3 and would become the valid
// access_level 3 if it were cut to 32 bits; 4294967326 would become 30 and 4294967356 would become
// 60. The reader must therefore check the size before it narrows the number.
TEST(ConfigurationReader, RefusesValuesOutOfTheirBounds)
{
    // The message tells which check a number fails. 2147483648 is one more than a 32-bit int can
    // hold, so signed fields call it not an integer, and 30.5 gets the same answer instead of
    // being cut to 30. The two bypass intervals are unsigned: -1 and 2^32 are both outside 0 to
    // 4294967295. For password_bypass_interval that range comes before the limit of 10080, so 2^32
    // + 60 is refused by the range and 10081 by the limit.
    expectRefused({
        {"access_level 5", set({{"access_level", 5}}),
         "access_level attribute must be between 0 and 4"},
        {"access_level -1", set({{"access_level", -1}}),
         "access_level attribute must be between 0 and 4"},
        {"access_level 4 without url", set({{"access_level", 4}}),
         "idm_sspr_url can not be empty if access_level is 4"},
        {"access_level 2^32+3", set({{"access_level", 4294967299}}),
         "access_level attribute must be an integer"},
        {"access_level 2^32+2", set({{"access_level", 4294967298}}),
         "access_level attribute must be an integer"},
        {"request_timeout 0", set({{"request_timeout", 0}}),
         "request_timeout attribute must be a number in between 1 and 100 seconds."},
        {"request_timeout 101", set({{"request_timeout", 101}}),
         "request_timeout attribute must be a number in between 1 and 100 seconds."},
        {"request_timeout 30.5", set({{"request_timeout", 30.5}}),
         "request_timeout attribute must be an integer"},
        {"request_timeout 2^32+30", set({{"request_timeout", 4294967326}}),
         "request_timeout attribute must be an integer"},
        {"ldap_timeout 0", set({{"ldap_timeout", 0}}),
         "ldap_timeout attribute must be a number in between 1 and 300 seconds."},
        {"ldap_timeout 301", set({{"ldap_timeout", 301}}),
         "ldap_timeout attribute must be a number in between 1 and 300 seconds."},
        {"login_attempt_timeout 9", set({{"login_attempt_timeout", 9}}),
         "login_attempt_timeout attribute must be a number in between 10 and 120 minutes."},
        {"login_attempt_timeout 121", set({{"login_attempt_timeout", 121}}),
         "login_attempt_timeout attribute must be a number in between 10 and 120 minutes."},
        {"login_attempt_timeout 2^32+60", set({{"login_attempt_timeout", 4294967356}}),
         "login_attempt_timeout attribute must be an integer"},
        {"grace_period 2^31", set({{"grace_period", 2147483648}}),
         "grace_period attribute must be an integer"},
        {"mfa_bypass_interval -1", set({{"mfa_bypass_interval", -1}}),
         "mfa_bypass_interval attribute must be between 0 and 4294967295"},
        {"mfa_bypass_interval 2^32", set({{"mfa_bypass_interval", 4294967296}}),
         "mfa_bypass_interval attribute must be between 0 and 4294967295"},
        {"password_bypass_interval 10081", set({{"password_bypass_interval", 10081}}),
         "password_bypass_interval attribute must not exceed 10080 minutes"},
        {"password 60 with mfa 30",
         set({{"password_bypass_interval", 60}, {"mfa_bypass_interval", 30}}),
         "password_bypass_interval can not be enabled if mfa_bypass_interval is enabled"},
        {"password_bypass_interval 2^32+60", set({{"password_bypass_interval", 4294967356}}),
         "password_bypass_interval attribute must be between 0 and 4294967295"},
        {"password_expiration_alert 2^31", set({{"password_expiration_alert", 2147483648}}),
         "password_expiration_alert attribute must be an integer"},
        {"ssl_security_level 2^31", set({{"ssl_security_level", 2147483648}}),
         "ssl_security_level attribute must be an integer"},
    });
}

// A missing key and a key of the wrong type have separate messages, except for apis, where both
// give "apis array attribute is expected". A JSON null counts as a wrong type and not as a missing
// key, even for keys that may be left out, such as proxy_server. Nothing is converted to or from
// booleans: true is no access_level and the text "true" is no multiple_user.
TEST(ConfigurationReader, RefusesMissingKeysAndWrongTypes)
{
    // The GUID cases each break one part of the form. The one with the moved dash has the right
    // length, braces and characters, so only the position of the dash gives it away. The one
    // ending in g follows a valid GUID, which shows that the check goes on past the first entry.
    // Mode names are compared with their letter case, so Built_In is not built_in.
    expectRefused({
        {"version missing", erase("version"), "version attribute must be present"},
        {"version empty", set({{"version", ""}}), "version attribute must not be empty"},
        {"version V1", set({{"version", "V1"}}),
         "Version specified in version attribute is not supported"},
        {"platform linux", set({{"platform", "linux"}}), "platform attribute must be \"windows\""},
        {"apis missing", erase("apis"), "apis array attribute is expected"},
        {"apis object", set({{"apis", apiEntry(1)}}), "apis array attribute is expected"},
        {"apis empty", set({{"apis", json::array()}}),
         "apis must contain between 1 and 5 elements"},
        {"apis six", set({{"apis", apiList(6)}}), "apis must contain between 1 and 5 elements"},
        {"api not an object", set({{"apis", {"api-1"}}}),
         "Expecting each Api element to be an object"},
        {"api without secret", [](json& d) { d["apis"][0].erase("secret"); },
         "secret attribute must be present"},
        {"api empty secret", [](json& d) { d["apis"][0]["secret"] = ""; },
         "secret attribute must not be empty"},
        {"access_level missing", erase("access_level"), "access_level attribute must be present"},
        {"access_level true", set({{"access_level", true}}),
         "access_level attribute must be an integer"},
        {"multiple_user missing", erase("multiple_user"),
         "multiple_user attribute must be present"},
        {"multiple_user text", set({{"multiple_user", "true"}}),
         "multiple_user attribute must be boolean"},
        {"proxy_server null", set({{"proxy_server", nullptr}}),
         "proxy_server attribute must be a string"},
        {"ssl_security_level null", set({{"ssl_security_level", nullptr}}),
         "ssl_security_level attribute must be an integer"},
        {"lang_locale empty", set({{"lang_locale", ""}}),
         "lang_locale attribute must not be empty"},
        {"user_bypass number", set({{"user_bypass", {1}}}),
         "All array user_bypass elements must be strings"},
        {"alternate without braces",
         set({{"alternate_providers", {"1b4a6c0e-9f3d-4e2b-8c7a-0d5e6f7a8b9c"}}}),
         "alternate_providers attribute must be an array of GUIDs"},
        {"alternate with a g",
         set({{"alternate_providers", {kGuid, "{1b4a6c0e-9f3d-4e2b-8c7a-0d5e6f7a8b9g}"}}}),
         "alternate_providers attribute must be an array of GUIDs"},
        {"alternate with dash moved",
         set({{"alternate_providers", {"{1b4a6c0e9-f3d-4e2b-8c7a-0d5e6f7a8b9c}"}}}),
         "alternate_providers attribute must be an array of GUIDs"},
        {"alternate empty text", set({{"alternate_providers", {""}}}),
         "alternate_providers attribute must be an array of GUIDs"},
        {"change_password_mode empty", set({{"change_password_mode", ""}}),
         "change_password_mode attribute must not be empty"},
        {"change_password_mode Built_In", set({{"change_password_mode", "Built_In"}}),
         "'Built_In' unsupported change password mode"},
        {"idm_sspr without url", set({{"change_password_mode", "idm_sspr"}}),
         "idm_sspr_url can not be empty if change password mode is idm_sspr"},
    });
}

// Goes down the nesting level by level: mfa_policies itself, then its members, then the list and
// the policy inside a member. Each level has its own message. An mfa_policies object without
// members is not an error; AcceptsTheBoundsAndOtherAllowedForms covers it.
TEST(ConfigurationReader, RefusesMalformedMfaPolicies)
{
    // Count the braces when adding a case: each object needs one pair around itself and one around
    // every key with its value, while {"G"} is a list of one text. An empty list has to be written
    // json::array(), because nested empty braces do not give an array.
    expectRefused({
        {"policies array", set({{"mfa_policies", json::array()}}),
         "Expecting 'mfa_policies' element to be an object"},
        {"groups member array", set({{"mfa_policies", {{"user_groups", json::array()}}}}),
         "Expecting 'user_groups' element to be an object"},
        {"groups empty",
         set({{"mfa_policies",
               {{"user_groups", {{"groups", json::array()}, {"policy", "bypass_mfa"}}}}}}),
         "groups array must not be an empty array"},
        {"groups without policy", set({{"mfa_policies", {{"user_groups", {{"groups", {"G"}}}}}}}),
         "policy attribute must be present"},
        {"policy letter case",
         set({{"mfa_policies", {{"user_groups", {{"groups", {"G"}}, {"policy", "Bypass_mfa"}}}}}}),
         "Bypass_mfa unsupported group policy"},
        {"units member text", set({{"mfa_policies", {{"user_organizational_units", "OU=x"}}}}),
         "Expecting 'user_organizational_units' element to be an object"},
        {"units missing list",
         set({{"mfa_policies", {{"user_organizational_units", {{"policy", "bypass_mfa"}}}}}}),
         "organizational_units attribute must be present"},
    });
}

// The counterpart of RefusedCase: the edited document must be read, and check looks at the fields
// the case is about.
struct AcceptedCase {
    const char* name;
    Edit edit;
    std::function<void(const nc::Configuration&)> check;
};

// Takes the last allowed value where RefusesValuesOutOfTheirBounds takes the first refused one,
// for example 10080 against 10081 minutes. It also fixes the lenient forms: "12" is read as a
// number, and of "2abc" the leading 2 is used and the rest dropped. An access_level of 3 is enough
// for install_without_idp without a grace period, while 2 is not.
TEST(ConfigurationReader, AcceptsTheBoundsAndOtherAllowedForms)
{
    // The last case gives keys of other formats values of unfitting types. At conf_version 12 they
    // are ignored, not checked, and "Version" does not replace "version" because key names are
    // compared with their letter case.
    const AcceptedCase cases[] = {
        {"access 2 + suggest", set({{"suggest_first_login", true}, {"access_level", 2}}),
         [](const nc::Configuration& c) { EXPECT_TRUE(c.suggest_first_login); }},
        {"access 3 lets install_without_idp go without grace",
         set({{"install_without_idp", true}, {"access_level", 3}}),
         [](const nc::Configuration& c) { EXPECT_TRUE(c.install_without_idp); }},
        {"access 4 with url", set({{"access_level", 4}, {"idm_sspr_url", "https://sspr"}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.access_level, nc::kSSPROnly); }},
        {"access_level 2abc", set({{"access_level", "2abc"}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.access_level, 2); }},
        {"conf_version as text", set({{"conf_version", "12"}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.conf_version, 12); }},
        {"request_timeout 1", set({{"request_timeout", 1}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.request_timeout, 1); }},
        {"request_timeout 100", set({{"request_timeout", 100}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.request_timeout, 100); }},
        {"ldap_timeout 1", set({{"ldap_timeout", 1}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.ldap_timeout, 1); }},
        {"login_attempt_timeout 10", set({{"login_attempt_timeout", 10}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.login_attempt_timeout, 10); }},
        {"password_bypass_interval 10080", set({{"password_bypass_interval", 10080}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.password_bypass_interval, 10080u); }},
        {"user_bypass one empty text", set({{"user_bypass", {""}}}),
         [](const nc::Configuration& c) {
             // The expected vector holds one empty text, which is not the same as the empty vector
             // of the next case.
             EXPECT_EQ(c.user_bypass, std::vector<std::string>{""});
         }},
        {"user_bypass empty", set({{"user_bypass", json::array()}}),
         [](const nc::Configuration& c) { EXPECT_TRUE(c.user_bypass.empty()); }},
        {"alternate GUIDs",
         set({{"alternate_providers", {kGuid, "{ABCDEF01-2345-6789-abcd-ef0123456789}"}}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.alternate_providers.size(), 2u); }},
        {"change_password_mode built_in", set({{"change_password_mode", "built_in"}}),
         [](const nc::Configuration& c) {
             // The default is kChangePasswordNative, so this value can only come from the
             // document.
             EXPECT_EQ(c.change_password_mode, nc::kChangePasswordBuiltIn);
         }},
        {"empty mfa_policies", set({{"mfa_policies", json::object()}}),
         [](const nc::Configuration& c) { EXPECT_FALSE(c.mfa_policies.has_value()); }},
        {"one group policy",
         set({{"mfa_policies", {{"user_groups", {{"groups", {"G"}}, {"policy", "request_mfa"}}}}}}),
         [](const nc::Configuration& c) {
             // Guards the dereferences below. A failed ASSERT leaves only this lambda, so the loop
             // goes on with the next case.
             ASSERT_TRUE(c.mfa_policies && c.mfa_policies->user_groups);
             EXPECT_EQ(c.mfa_policies->user_groups->policy, nc::kMfaPolicyRequest);
             EXPECT_EQ(c.mfa_policies->user_groups->entries, std::vector<std::string>{"G"});
             // The member that is not in the document stays without a value; it does not become an
             // empty policy.
             EXPECT_FALSE(c.mfa_policies->user_organizational_units.has_value());
         }},
        {"keys of another format",
         set({{"group_bypass", 5}, {"bypass_interval", "x"}, {"Version", 1}}),
         [](const nc::Configuration& c) { EXPECT_EQ(c.version, "v1"); }},
    };
    for (const AcceptedCase& c : cases) {
        // The checks do not print the case themselves; the trace adds its name to any failure
        // reported inside them.
        SCOPED_TRACE(c.name);
        json document = minimalDocument();
        c.edit(document);
        c.check(readDocument(document));
    }
}

TEST(ConfigurationReader, UnsupportedDocumentVersionIsAPlainException)
{
    // The nearest values outside the supported 0 to 12, one on each side.
    for (const int version : {13, -1}) {
        json document = minimalDocument();
        document["conf_version"] = version;
        try {
            readDocument(document);
            // Without this line a document that is read by mistake would skip the catch block and
            // the test would pass.
            ADD_FAILURE() << "version " << version << " was read";
        } catch (const nc::Exception& e) {
            // A catch by base class also takes derived exceptions, so the cast is what proves that
            // this is not a JsonException. The message accordingly has no "JSON Validation: "
            // prefix.
            EXPECT_EQ(dynamic_cast<const nc::JsonException*>(&e), nullptr);
            EXPECT_EQ(e.getCode(), 1024);
            EXPECT_EQ(std::string(e.what()),
                      "jsonDeserializeConfiguration: Invalid conf_version attribute '" +
                          std::to_string(version) + "'. Value must be a number between 0 and 12");
        }
    }
}

TEST(ConfigurationReader, DocumentVersionMustBeAnIntegerThatFits)
{
    // 12.0 is refused although it is a whole number, because JSON parsing keeps it as a
    // floating-point value. 2^32 + 12 would become the supported version 12 if it were cut to 32
    // bits.
    for (const json& version : {json(true), json(12.0), json(4294967308u) /* 2^32 + 12 */}) {
        json document = minimalDocument();
        document["conf_version"] = version;
        EXPECT_EQ(readingError(document),
                  "JSON Validation: conf_version attribute must be an integer")
            << version.dump();
    }
}

// A text in a numeric key is converted as std::stoi does it, and the standard exceptions of a
// failed conversion reach the caller as they are. Code that catches only nc::Exception does not
// see them.
TEST(ConfigurationReader, NumericTextsWithoutANumberEscapeUnconverted)
{
    json document = minimalDocument();
    document["access_level"] = "abc";
    try {
        readDocument(document);
        ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& e) {
        // The wording is fixed here too; what std::stoi itself says differs between standard
        // libraries.
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    // 2^32 + 3 again, this time as a text. As a number it is a validation error; as a text it ends
    // in std::out_of_range.
    document["access_level"] = "4294967299";
    EXPECT_THROW(readDocument(document), std::out_of_range);
}

TEST(ConfigurationReader, TextThatIsNoJsonObject)
{
    // rfind with position 0 gives 0 only if the message starts with this text. What follows is
    // left open.
    EXPECT_EQ(qvtest::jsonValidationError([] {
                  jsonDeserializeConfiguration("");
              }).rfind("JSON Validation: [json.exception.parse_error.101] parse error", 0),
              0u);
    // This text is valid JSON, so the refusal comes from the reader's own check of the root and
    // not from the parser.
    EXPECT_EQ(qvtest::jsonValidationError([] { jsonDeserializeConfiguration("[1, 2]"); }),
              "JSON Validation: Expecting an object as root on configuration");
    // Comments are not JSON.
    std::string commented = minimalDocument().dump();
    // Position 1 is just after the opening brace, a place where a parser that allowed comments
    // would skip it.
    commented.insert(1, "/* installer */");
    EXPECT_NE(qvtest::jsonValidationError([&] {
                  jsonDeserializeConfiguration(commented);
              }).find("parse_error"),
              std::string::npos);
}

TEST(ConfigurationReader, ParseErrorsDoNotRepeatTheDocument)
{
    // A raw tab inside the secret makes the text invalid JSON; the parser's own message would
    // quote the text read so far, the secret included.
    std::string text = minimalDocument().dump();
    const std::string secret = "\"0a1b2c3d\"";
    // The quotes belong to the searched text, so exactly the JSON string is replaced. If
    // minimalDocument() had another secret, find() would return npos and replace() would throw, so
    // the two must be changed together.
    text.replace(text.find(secret), secret.size(), "\"5ecre7\tvalue\"");

    qvtest::StderrCapture capture;
    const std::string message =
        qvtest::jsonValidationError([&] { jsonDeserializeConfiguration(text); });
    // The message still has to be of use: it gives the place and the kind of the error.
    EXPECT_NE(message.find("parse error at line 1"), std::string::npos) << message;
    EXPECT_NE(message.find("control character U+0009"), std::string::npos) << message;
    EXPECT_EQ(message.find("5ecre7"), std::string::npos) << message;
    // The log is a second way out for the secret, so it is checked as well as the message.
    EXPECT_EQ(capture.text().find("5ecre7"), std::string::npos);
}

// A parser that called itself for each level could run out of stack here and end the whole
// process, not just fail the test. Reading, skipping and freeing the value all have to cope with
// the depth.
TEST(ConfigurationReader, DeeplyNestedValuesAreReadWithoutRecursion)
{
    constexpr int kDepth = 100000;
    std::string text = minimalDocument().dump();
    // Inserted right after the opening brace; the comma at the end joins it to the keys that
    // follow, so the document stays valid. The key is unknown to the reader and its value is
    // dropped.
    text.insert(1, "\"ignored\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + ",");
    EXPECT_EQ(jsonDeserializeConfiguration(text).conf_version, 12);
    EXPECT_NE(qvtest::jsonValidationError([&] {
                  // Brackets that are never closed must end in an ordinary parse error at the same
                  // depth.
                  jsonDeserializeConfiguration(std::string(kDepth, '['));
              }).find("parse_error"),
              std::string::npos);
}

}  // namespace
