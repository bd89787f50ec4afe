// nc::Configuration: the settings record read once per process from the configuration document
// (see configuration_reader.h), with its nested types and the enumerations of its fields.
//
// The header is light on purpose: every subsystem reads the record, none needs the JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nc {

// Reach of the second factor. Levels 3 and 4 both mean "no second factor".
enum AccessLevel : std::int32_t {
    kGlobalOn = 0,    // every logon
    kLocalOnly = 1,   // local logons only
    kRemoteOnly = 2,  // remote logons only
    kGlobalOff = 3,   // none
    kSSPROnly = 4,    // none; only the password-reset tile (needs idm_sspr_url)
};

// Rule of an MFA policy; document texts "bypass_mfa" and "request_mfa".
enum MfaPolicyMode : std::int32_t {
    kMfaPolicyBypass = 0,   // members sign in without a second factor
    kMfaPolicyRequest = 1,  // members need a second factor
};

// How a password change is offered; document texts "native", "built_in" and "idm_sspr".
enum ChangePasswordMode : std::int32_t {
    kChangePasswordNative = 0,
    kChangePasswordBuiltIn = 1,
    kChangePasswordIdmSspr = 2,  // the password-reset page at idm_sspr_url
};

struct Configuration {
    // One identity server. The secret is the hexadecimal text the request signing decodes; it
    // must never be logged.
    struct Api {
        std::string id;
        std::string secret;
        std::string host;
    };

    struct MfaPolicy {
        MfaPolicyMode policy = kMfaPolicyBypass;
        std::vector<std::string> entries;  // group names or OU distinguished names
    };

    // Present in a record only when at least one member holds a policy.
    struct MfaPolicies {
        std::optional<MfaPolicy> user_groups;
        std::optional<MfaPolicy> user_organizational_units;
    };

    std::string version = "v1";  // REST API version: "v1" or "v2"
    std::string platform = "windows";
    std::vector<Api> apis;
    std::int32_t access_level = kGlobalOn;  // an nc::AccessLevel
    bool adaptive_enabled = true;
    bool store_seeds = true;
    std::vector<std::string> user_bypass;
    bool allow_self_signed = false;
    std::string proxy_server;
    std::string proxy_bypass;
    std::int32_t conf_version = 1;  // the document version after upgrading (12 once read)
    std::string lang_locale = "en_US";
    bool legacy_http_communication = false;
    std::string ssl_certificate_path;
    std::optional<std::int32_t> ssl_security_level;
    bool install_without_idp = false;
    std::int32_t grace_period = 0;  // days
    std::string custom_error_message;
    bool follow_idp_redirect = false;
    bool suggest_first_login = false;
    std::int32_t request_timeout = 30;  // seconds
    std::int32_t ldap_timeout = 30;     // seconds
    std::optional<MfaPolicies> mfa_policies;
    std::int64_t login_attempt_timeout = 10;     // minutes
    std::uint32_t mfa_bypass_interval = 0;       // minutes, 0 is off
    std::uint32_t password_bypass_interval = 0;  // minutes, 0 is off
    bool hide_retry_option = false;
    std::string idm_sspr_url;
    bool multiple_user = false;
    bool enabled_on_uac = false;
    std::vector<std::string> alternate_providers;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
    bool passwordless_enabled = false;
    bool auto_add_plaps = false;
    bool smartcard_authentication_enabled = false;
    std::int32_t password_expiration_alert = 0;                 // days, 0 is off
    std::int32_t change_password_mode = kChangePasswordNative;  // an nc::ChangePasswordMode
};

// "bypass_mfa" and "request_mfa", compared exactly; any other text raises nc::JsonException
// "<text> unsupported group policy".
MfaPolicyMode mfaPolicyFromString(const std::string& text);
// "request_mfa" for kMfaPolicyRequest, "bypass_mfa" for every other value.
std::string mfaPolicyToString(MfaPolicyMode mode);

// True when the number that starts at the first digit of `a` is lower than that of `b` (a text
// without a digit counts as 0): "v1" is lower than "v2".
bool isVersionLessThan(const std::string& a, const std::string& b);

}  // namespace nc
