// ASCII case folding of the simulated machine's names (computer, account and tenant names): only
// the letters a-z change case; every other UTF-16 unit stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace qvsim::detail {

inline char16_t upperCase(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

inline std::u16string upperCase(std::u16string text)
{
    for (char16_t& c : text) c = upperCase(c);
    return text;
}

inline bool sameTextIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperCase(a[i]) != upperCase(b[i])) return false;
    return true;
}

}  // namespace qvsim::detail
