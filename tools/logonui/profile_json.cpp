/*
 * Gives the profile readers one checked way to take a member from a JSON object: look it up by
 * name, return a default if it is absent and may be, and refuse a wrong type or range under its
 * full path. The lookups do not notice misspelt or surplus members, so callers run onlyKnown on
 * the object as well.
 */
#include "tools/logonui/profile_json.h"

#include <set>

namespace qvlogonui::profile_json {

using json = nlohmann::json;

void refuse(const std::string& member, const std::string& why)
{
    throw ProfileError("profile member \"" + member + "\": " + why);
}

void onlyKnown(const json& object, const std::string& where, std::initializer_list<const char*> known)
{
    // find() on a non-object gives end(), so without this test an array would read as an object
    // with every member absent.
    if (!object.is_object()) refuse(where, "an object is expected");
    const std::set<std::string> names(known.begin(), known.end());
    for (const auto& [name, value] : object.items())
        if (names.count(name) == 0) refuse(where + "." + name, "unknown member");
}

std::string text(const json& object, const char* name, const std::string& where, bool required)
{
    const auto it = object.find(name);
    const std::string member = where + "." + name;
    if (it == object.end()) {
        if (required) refuse(member, "a text is needed");
        return {};
    }
    // Null is refused even for an optional text, while an optional empty text passes.
    if (!it->is_string() || (required && it->get<std::string>().empty()))
        refuse(member, "a text is needed");
    return it->get<std::string>();
}

bool flag(const json& object, const char* name, const std::string& where, bool fallback)
{
    const auto it = object.find(name);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) refuse(where + "." + name, "true or false is expected");
    return it->get<bool>();
}

std::uint64_t number(const json& object, const char* name, const std::string& where, std::uint64_t highest,
                     std::uint64_t fallback)
{
    const auto it = object.find(name);
    if (it == object.end()) return fallback;
    // Parsed JSON holds -1 as signed and 5.0 as floating point, so both are refused.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > highest)
        refuse(where + "." + name, "a number from 0 to " + std::to_string(highest) + " is expected");
    return it->get<std::uint64_t>();
}

}  // namespace qvlogonui::profile_json
