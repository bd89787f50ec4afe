/*
 * Looks at the occurrences of a secret one after another and returns the first that counts. A
 * secret with a non-digit counts at once; one of digits only must also stand free of letters and
 * digits and lie outside a UUID.
 */
#include "tests/support/secret_scan.h"

#include <algorithm>
#include <cctype>

namespace qvtest {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether text[at, end) lies inside a UUID (8-4-4-4-12 hexadecimal digits), such as the random
// X-Request-ID of every request: one of its groups of four may be all digits.
bool insideUuid(const std::string& text, std::size_t at, std::size_t end)
{
    const auto isUuidChar = [](char c) { return isHex(c) || c == '-'; };
    // Grows the range both ways over hexadecimal digits and dashes to get the whole token around
    // the match.
    std::size_t begin = at;
    while (begin > 0 && isUuidChar(text[begin - 1])) --begin;
    while (end < text.size() && isUuidChar(text[end])) ++end;
    // 32 digits and 4 dashes make 36; a UUID with "-1" appended gives 38 and is not taken for one.
    if (end - begin != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[begin + i] != '-' : !isHex(text[begin + i])) return false;
    }
    return true;
}

}  // namespace

std::size_t findSecret(const std::string& text, const std::string& secret)
{
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    const auto isAlnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    const bool digits = std::all_of(secret.begin(), secret.end(), isDigit);
    // Going on from at + 1 rather than past the match also tries overlapping occurrences.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
        if (!digits) return at;
        const std::size_t end = at + secret.size();
        const bool touchedBefore = at > 0 && isAlnum(text[at - 1]);
        const bool touchedAfter = end < text.size() && isAlnum(text[end]);
        if (!touchedBefore && !touchedAfter && !insideUuid(text, at, end)) return at;
    }
    return std::string::npos;
}

}  // namespace qvtest
