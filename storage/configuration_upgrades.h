// Upgrades of older configuration documents, one step a version, up to the current version.
//
// A document carries its format version in "conf_version" (absent: 0, the legacy format). The
// reader calls, for the version a document has, the step to the next version until it reaches
// kCurrentConfigurationVersion. Steps change only the parsed document in memory: the stored text
// keeps the installer's version. Every step raises nc::JsonException on failure.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace nc {

inline constexpr std::int32_t kCurrentConfigurationVersion = 12;

// The document's "conf_version" (0 when absent). The document must be a JSON object ("Expecting
// an object as root on configuration"); the version must be an integer or a numeric string
// ("conf_version attribute must be an integer").
std::int32_t configurationDocumentVersion(const nlohmann::json& document);

// Builds a version 1 document from a legacy (version 0) one, which is left unchanged. Keys of the
// legacy document that the base format does not know are dropped.
nlohmann::json upgradeConfigurationToV1(const nlohmann::json& legacy);

// Each turns a document of the version below its number into one of its number, in place; a
// document that already has that version or a later one is left as it is. The keys a step adds
// are set to fixed values, replacing whatever the document held under them.
void upgradeConfigurationToV2(nlohmann::json& document);
void upgradeConfigurationToV3(nlohmann::json& document);
void upgradeConfigurationToV4(nlohmann::json& document);
void upgradeConfigurationToV5(nlohmann::json& document);
void upgradeConfigurationToV6(nlohmann::json& document);
void upgradeConfigurationToV7(nlohmann::json& document);
void upgradeConfigurationToV8(nlohmann::json& document);
void upgradeConfigurationToV9(nlohmann::json& document);  // "group_bypass" -> "mfa_policies"
void upgradeConfigurationToV10(nlohmann::json& document);
void upgradeConfigurationToV11(nlohmann::json& document);
void upgradeConfigurationToV12(nlohmann::json& document);  // "bypass_interval" -> minutes

// The group policy that replaces a document's "group_bypass" list: null when the document already
// has an "mfa_policies" object with a "user_groups" member, or when the list holds no non-empty
// name; otherwise {"policy": "bypass_mfa", "groups": the non-empty names in order}.
nlohmann::json groupBypassToMfaPolicy(const nlohmann::json& document);

}  // namespace nc
