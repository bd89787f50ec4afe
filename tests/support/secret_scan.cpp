#include "tests/support/secret_scan.h"

#include <algorithm>
#include <cctype>

namespace qvtest {

std::size_t findSecret(const std::string& text, const std::string& secret)
{
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    const auto isAlnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    const bool digits = std::all_of(secret.begin(), secret.end(), isDigit);
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
        if (!digits) return at;
        const std::size_t end = at + secret.size();
        const bool touchedBefore = at > 0 && isAlnum(text[at - 1]);
        const bool touchedAfter = end < text.size() && isAlnum(text[end]);
        if (!touchedBefore && !touchedAfter) return at;
    }
    return std::string::npos;
}

}  // namespace qvtest
