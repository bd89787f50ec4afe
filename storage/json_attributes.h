// Typed reading of JSON values and object attributes, as the configuration document reader and
// its upgrade steps use them (the identity-server client uses nc::jsonToInt64 as well).
//
// Each getter looks `key` up in `object` (exact match), checks the JSON type and returns the
// value, or raises nc::JsonException with a text that names the key:
//   absent and required          key + " attribute must be present"
//   absent and optional          the default
// Integer getters accept a JSON integer or a numeric string. A JSON integer that does not fit the
// result type is refused with the getter's type message, never wrapped; a numeric string goes
// through the string conversion below, whose standard errors are passed on as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nc {

// Names for the boolean options of the getters.
namespace attr {
inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;
inline constexpr bool kNotEmpty = true;
inline constexpr bool kMayBeEmpty = false;
}  // namespace attr

// A JSON integer within the 32-bit range; a string read like std::stoi in base 10 (leading white
// space and a sign accepted, reading stops at the first non-digit: "12abc" gives 12); a
// floating-point number truncated toward zero; a boolean as 0 or 1.
//   no digit in the string            std::invalid_argument "invalid stoi argument"
//   a number outside the 32-bit range std::out_of_range "stoi argument out of range"
//   null, array or object             the JSON library's type error 302
std::int32_t jsonToInt(const nlohmann::json& value);

// The same for 64 bits ("invalid stoll argument", "stoll argument out of range"); a boolean is
// refused with the type error 302.
std::int64_t jsonToInt64(const nlohmann::json& value);

// A JSON boolean, else key + " attribute must be boolean".
bool getBoolAttribute(const nlohmann::json& object, const std::string& key, bool required,
                      bool defaultValue);

// A JSON integer or string converted with jsonToInt, else key + " attribute must be an integer".
std::int32_t getIntAttribute(const nlohmann::json& object, const std::string& key, bool required,
                             std::int32_t defaultValue);

// The same with jsonToInt64.
std::int64_t getInt64Attribute(const nlohmann::json& object, const std::string& key, bool required,
                               std::int64_t defaultValue);

// Read as a 64-bit integer; a value outside 0..4294967295 (any negative value included) gives
// key + " attribute must be between 0 and 4294967295".
std::uint32_t getUInt32Attribute(const nlohmann::json& object, const std::string& key,
                                 bool required, std::uint32_t defaultValue);

// A JSON string, else key + " attribute must be a string"; with `notEmpty`, an empty text gives
// key + " attribute must not be empty".
std::string getStringAttribute(const nlohmann::json& object, const std::string& key, bool required,
                               bool notEmpty, const std::string& defaultValue);

// A JSON array of strings in document order (empty texts included), else
// key + " attribute must be an array of strings" for a non-array, and
// "All array " + key + " elements must be strings" for the first element that is no string;
// with `notEmptyArray`, an empty array gives key + " array must not be an empty array".
// Absent and optional: an empty list.
std::vector<std::string> getStringArrayAttribute(const nlohmann::json& object,
                                                 const std::string& key, bool required,
                                                 bool notEmptyArray);

}  // namespace nc
