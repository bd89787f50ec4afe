/*
 * Edits a machine profile as a JSON document: the server URL, log level and clocks are
 * overwritten, optional settings are applied where given, and the result is returned as indented
 * text.
 */
#include "tools/bench/road_profile.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qvbench {

std::string roadProfile(const std::string& profile, const RoadSettings& settings)
{
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // the check below refuses it as well. The ordered type keeps the members in their input order.
    nlohmann::ordered_json document =
        nlohmann::ordered_json::parse(profile, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || !document.contains("identity_server") ||
        !document["identity_server"].is_object())
        throw std::invalid_argument("not a machine profile with an \"identity_server\" object");
    document["identity_server"]["url"] = settings.serverUrl;
    document["log_level"] = settings.logLevel;
    nlohmann::ordered_json clocks = {{"monotonic_rate", settings.monotonicRate}};
    if (settings.systemTime) clocks["system_time"] = *settings.systemTime;
    // Replaces the whole object, so a clock member found only in the source profile is dropped.
    document["clocks"] = clocks;
    if (settings.loginAttemptMinutes) {
        if (!document.contains("configuration") || !document["configuration"].is_object())
            throw std::invalid_argument("not a machine profile with a \"configuration\" object");
        document["configuration"]["login_attempt_timeout"] = *settings.loginAttemptMinutes;
    }
    // Testing contains() first keeps operator[] from adding a null member to a profile without
    // security keys.
    if (settings.signCount && document.contains("security_keys")) {
        for (auto& key : document["security_keys"]) {
            if (!key.is_object() || !key.contains("credentials")) continue;
            for (auto& credential : key["credentials"])
                if (credential.is_object()) credential["sign_count"] = *settings.signCount;
        }
    }
    return document.dump(2) + "\n";
}

}  // namespace qvbench
