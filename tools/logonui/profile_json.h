// Reading the members of a machine profile's JSON objects (tools/logonui/profile.h), for the
// files that read one member each: every refusal is a ProfileError that names the member at fault
// by its path ("smart_cards.readers[1].name").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/logonui/profile.h"

namespace qvlogonui::profile_json {

// Throws ProfileError: 'profile member "<member>": <why>'.
[[noreturn]] void refuse(const std::string& member, const std::string& why);

// Refuses anything but an object, and members of `object` not in `known`.
void onlyKnown(const nlohmann::json& object, const std::string& where, std::initializer_list<const char*> known);

// The text member `name` of `object`; absent, an empty text, which `required` refuses (as it
// refuses an empty text).
std::string text(const nlohmann::json& object, const char* name, const std::string& where, bool required);

// The boolean member `name`; absent, `fallback`.
bool flag(const nlohmann::json& object, const char* name, const std::string& where, bool fallback);

// The whole-number member `name` from 0 to `highest`; absent, `fallback`.
std::uint64_t number(const nlohmann::json& object, const char* name, const std::string& where, std::uint64_t highest,
                     std::uint64_t fallback);

// The array member `name` (absent: empty), each entry read by `parse(entry, "<where>.<name>[i]")`.
template <class Parse>
auto listOf(const nlohmann::json& object, const char* name, const std::string& where, Parse parse)
{
    std::vector<decltype(parse(nlohmann::json(), std::string()))> parsed;
    const auto it = object.find(name);
    if (it == object.end()) return parsed;
    const std::string member = where + "." + name;
    if (!it->is_array()) refuse(member, "an array is expected");
    for (std::size_t i = 0; i < it->size(); ++i)
        parsed.push_back(parse((*it)[i], member + "[" + std::to_string(i) + "]"));
    return parsed;
}

}  // namespace qvlogonui::profile_json
