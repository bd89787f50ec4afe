/*
 * Converts between bytes, numbers and text one byte at a time, using plain ASCII comparisons so
 * that results do not depend on the locale. The encoders index a digit table with each half of a
 * byte, hexDecode reverses that through hexValue, and trim chains the two one-sided trims. The
 * functions share no changing state.
 */
#include "runtime/strings.h"

#include <charconv>
#include <limits>

#include "runtime/error_codes.h"

namespace nc::strings {
namespace {

constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";
constexpr char UPPER_HEX_DIGITS[] = "0123456789ABCDEF";

bool isDecimalDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// '/', ':' and '%' are not in the set, so a whole path loses its separators to "%2F", and text
// that is already encoded is encoded again: "%20" becomes "%2520".
bool keptByUrlEncoding(unsigned char c) noexcept
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '@':
        return true;
    default:
        return false;
    }
}

// The white space of the ECMAScript class \s over single bytes in the classic locale. Trimming
// scans for it by hand: the standard library's regular expressions recurse once per matched
// character and overflow the stack on a few tens of thousands of blanks.
bool isWhiteSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t hexEncode(const std::vector<std::uint8_t>& bytes, std::string* output)
{
    if (output == nullptr) return err::QV_EINVAL;
    output->clear();
    // Reserved up front so that no reallocation leaves a copy of secret bytes behind.
    output->reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high half comes first: 0xAF splits into 10 and 15 and gives "af".
        output->push_back(LOWER_HEX_DIGITS[byte >> 4]);
        output->push_back(LOWER_HEX_DIGITS[byte & 0x0F]);
    }
    return err::SUCCESS;
}

int hexValue(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::int32_t hexDecode(const std::string& text, std::vector<std::uint8_t>* output)
{
    if (output == nullptr) return err::QV_EINVAL;
    output->clear();
    if (text.empty()) return err::SUCCESS;
    // Rounded up for the implied leading zero: three digits need two bytes. The exact size also
    // avoids a reallocation that would leave decoded bytes in freed memory.
    output->reserve((text.size() + 1) / 2);

    std::size_t position = 0;
    if (text.size() % 2 != 0) {
        const int low = hexValue(text[0]);
        if (low < 0) return err::QV_EINVAL;
        output->push_back(static_cast<std::uint8_t>(low));
        // An even number of digits is left from here on, which keeps text[position + 1] in range
        // throughout the loop.
        position = 1;
    }
    for (; position < text.size(); position += 2) {
        const int high = hexValue(text[position]);
        const int low = hexValue(text[position + 1]);
        if (high < 0 || low < 0) return err::QV_EINVAL;
        output->push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return err::SUCCESS;
}

std::string urlEncode(const std::string& text)
{
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        // char may be signed, and a byte such as 0xC3 would then be negative and give a negative
        // table index below. As unsigned it becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (keptByUrlEncoding(byte)) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(UPPER_HEX_DIGITS[byte >> 4]);
            encoded.push_back(UPPER_HEX_DIGITS[byte & 0x0F]);
        }
    }
    return encoded;
}

// The scan stops only at a digit, so a minus sign is skipped like other text: "build -7" gives 7.
std::int32_t parseFirstNumber(const std::string& text)
{
    const char* const end = text.data() + text.size();
    const char* first = text.data();
    while (first != end && !isDecimalDigit(*first)) ++first;
    if (first == end) return 0;

    // from_chars leaves this untouched when the number is out of range, so that case needs its own
    // return value.
    std::int32_t value = 0;
    // Reads digits up to the first non-digit.
    if (std::from_chars(first, end, value).ec == std::errc::result_out_of_range)
        return std::numeric_limits<std::int32_t>::max();
    return value;
}

std::string toLowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// to_chars writes no terminator; the string is built from the range up to the end pointer it
// returns.
std::string int64ToString(std::int64_t value)
{
    char digits[24];
    // 19 digits and a sign always fit.
    return std::string(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

std::string ltrim(const std::string& text)
{
    std::size_t first = 0;
    while (first < text.size() && isWhiteSpace(text[first])) ++first;
    // For text that is all blanks `first` equals the size, which substr accepts and answers with
    // an empty string.
    return text.substr(first);
}

std::string rtrim(const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0 && isWhiteSpace(text[end - 1])) --end;
    return text.substr(0, end);
}

std::string trim(const std::string& text) { return ltrim(rtrim(text)); }

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // `<=` lets the loop run once more when `start` lands on the end, which yields the empty last
    // piece: "a," gives "a" and "". After the final piece `start` is size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t stop = text.find(separator, start);
        if (stop == std::string::npos) stop = text.size();
        pieces.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return pieces;
}

}  // namespace nc::strings
