// Helpers of the configuration tests: a minimal current document, reading a document, catching
// the reader's errors and comparing two records field by field.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/exceptions.h"
#include "storage/configuration.h"
#include "storage/configuration_reader.h"

namespace qvtest {

using json = nlohmann::json;

// A version 12 document with only the required keys.
inline json minimalDocument()
{
    // Parsed anew at each call, so a test may change its copy without affecting another. Being at
    // version 12 already, it goes through no upgrade step.
    return json::parse(R"({
        "conf_version": 12, "version": "v1", "platform": "windows",
        "apis": [{"id": "api-1", "secret": "0a1b2c3d", "host": "https://idp.test/realm"}],
        "access_level": 0, "multiple_user": false
    })");
}

inline nc::Configuration readDocument(const json& document)
{
    // The document is turned back into text first, so the reader's parsing is exercised along with
    // its checks. Exceptions of the reader pass through to the caller.
    return jsonDeserializeConfiguration(document.dump());
}

// The message of the nc::JsonException that `body` raises, or a note that it raised none.
template <typename Body>
std::string jsonValidationError(Body&& body)
{
    // Another exception type is not caught here and leaves the helper, so a test that raises the
    // wrong kind fails instead of reading a message.
    try {
        std::forward<Body>(body)();
    } catch (const nc::JsonException& e) {
        // A wrong code is reported as a test failure, yet the message is still returned for the
        // caller to compare; an ASSERT could not be used, as it needs a function returning void.
        EXPECT_EQ(e.getCode(), 1175);
        return e.what();
    }
    // Unlike a real message, so a comparison in the caller fails and shows that nothing was
    // raised.
    return "(no nc::JsonException)";
}

inline std::string readingError(const json& document)
{
    return jsonValidationError([&] { readDocument(document); });
}

inline void expectSamePolicy(const std::optional<nc::Configuration::MfaPolicy>& actual,
                             const std::optional<nc::Configuration::MfaPolicy>& expected)
{
    // Returns from this helper, not from the calling test, when one side is missing. Once both
    // sides agree, testing expected alone is enough to dereference both.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) return;
    EXPECT_EQ(actual->policy, expected->policy);
    EXPECT_EQ(actual->entries, expected->entries);
}

// Compares one field per line so that a failure names the field. A field added to the record needs
// a line here, or a difference in it goes unnoticed.
inline void expectSameRecord(const nc::Configuration& actual, const nc::Configuration& expected)
{
    EXPECT_EQ(actual.version, expected.version);
    EXPECT_EQ(actual.platform, expected.platform);
    // Must stop here on a mismatch: the loop indexes actual by the size of expected, so with 1
    // against 2 entries it would read past the end.
    ASSERT_EQ(actual.apis.size(), expected.apis.size());
    for (std::size_t i = 0; i < expected.apis.size(); ++i) {
        EXPECT_EQ(actual.apis[i].id, expected.apis[i].id) << "api " << i;
        EXPECT_EQ(actual.apis[i].secret, expected.apis[i].secret) << "api " << i;
        EXPECT_EQ(actual.apis[i].host, expected.apis[i].host) << "api " << i;
    }
    EXPECT_EQ(actual.access_level, expected.access_level);
    EXPECT_EQ(actual.adaptive_enabled, expected.adaptive_enabled);
    EXPECT_EQ(actual.store_seeds, expected.store_seeds);
    EXPECT_EQ(actual.user_bypass, expected.user_bypass);
    EXPECT_EQ(actual.allow_self_signed, expected.allow_self_signed);
    EXPECT_EQ(actual.proxy_server, expected.proxy_server);
    EXPECT_EQ(actual.proxy_bypass, expected.proxy_bypass);
    EXPECT_EQ(actual.conf_version, expected.conf_version);
    EXPECT_EQ(actual.lang_locale, expected.lang_locale);
    EXPECT_EQ(actual.legacy_http_communication, expected.legacy_http_communication);
    EXPECT_EQ(actual.ssl_certificate_path, expected.ssl_certificate_path);
    EXPECT_EQ(actual.ssl_security_level, expected.ssl_security_level);
    EXPECT_EQ(actual.install_without_idp, expected.install_without_idp);
    EXPECT_EQ(actual.grace_period, expected.grace_period);
    EXPECT_EQ(actual.custom_error_message, expected.custom_error_message);
    EXPECT_EQ(actual.follow_idp_redirect, expected.follow_idp_redirect);
    EXPECT_EQ(actual.suggest_first_login, expected.suggest_first_login);
    EXPECT_EQ(actual.request_timeout, expected.request_timeout);
    EXPECT_EQ(actual.ldap_timeout, expected.ldap_timeout);
    // Guards the two dereferences of actual below; a mismatch ends the comparison, and the fields
    // after it are not checked.
    ASSERT_EQ(actual.mfa_policies.has_value(), expected.mfa_policies.has_value());
    if (expected.mfa_policies) {
        expectSamePolicy(actual.mfa_policies->user_groups, expected.mfa_policies->user_groups);
        expectSamePolicy(actual.mfa_policies->user_organizational_units,
                         expected.mfa_policies->user_organizational_units);
    }
    EXPECT_EQ(actual.login_attempt_timeout, expected.login_attempt_timeout);
    EXPECT_EQ(actual.mfa_bypass_interval, expected.mfa_bypass_interval);
    EXPECT_EQ(actual.password_bypass_interval, expected.password_bypass_interval);
    EXPECT_EQ(actual.hide_retry_option, expected.hide_retry_option);
    EXPECT_EQ(actual.idm_sspr_url, expected.idm_sspr_url);
    EXPECT_EQ(actual.multiple_user, expected.multiple_user);
    EXPECT_EQ(actual.enabled_on_uac, expected.enabled_on_uac);
    EXPECT_EQ(actual.alternate_providers, expected.alternate_providers);
    EXPECT_EQ(actual.passwordless_enabled, expected.passwordless_enabled);
    EXPECT_EQ(actual.auto_add_plaps, expected.auto_add_plaps);
    EXPECT_EQ(actual.smartcard_authentication_enabled, expected.smartcard_authentication_enabled);
    EXPECT_EQ(actual.password_expiration_alert, expected.password_expiration_alert);
    EXPECT_EQ(actual.change_password_mode, expected.change_password_mode);
}

}  // namespace qvtest
