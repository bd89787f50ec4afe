/*
 * Looks up header fields by a linear scan that ignores ASCII case, whatever the locale.
 */
#include "tools/testserver/header_list.h"

#include <algorithm>

namespace qvtestserver {
namespace {

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The four-iterator form also compares lengths, so a name that is a mere prefix of the other
    // does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name)
{
    for (const auto& [fieldName, value] : headers)
        if (equalsIgnoringCase(fieldName, name)) return value;
    return std::nullopt;
}

}  // namespace qvtestserver
