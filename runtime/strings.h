// Text helpers: hexadecimal encoding, percent-encoding of URL paths, ASCII lower-casing, trimming,
// splitting and reading numbers out of text.
//
// The encoders return a program error code (0 on success, 1046 for a null output pointer) and
// write their result through the output pointer; the text routines return their result by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nc::strings {

// Lower-case hexadecimal text of `bytes`, two characters a byte.
std::int32_t hexEncode(const std::vector<std::uint8_t>& bytes, std::string* output);

// Bytes of a hexadecimal text (either letter case). An odd-length text has an implied leading
// zero: "abc" gives 0x0A 0xBC. The first character that is not a hexadecimal digit stops the
// decoding with 1046; the bytes decoded before it stay in `output`.
std::int32_t hexDecode(const std::string& text, std::vector<std::uint8_t>* output);

// The value of one hexadecimal digit (either letter case), or -1.
int hexValue(char c) noexcept;

// Percent-encodes every byte except ASCII letters, digits and "-._~!$&'()*+,;=@"; the escapes
// use upper-case digits ("a b" gives "a%20b").
std::string urlEncode(const std::string& text);

// The decimal number that starts at the first digit of `text` ("release 12.3" gives 12); 0 when
// there is no digit. A number above INT32_MAX gives INT32_MAX.
std::int32_t parseFirstNumber(const std::string& text);

// `text` with the ASCII letters A to Z lower-cased; every other byte stays as it is, whatever the
// locale.
std::string toLowerAscii(std::string text);

// Decimal text of `value`.
std::string int64ToString(std::int64_t value);

// Drop leading (ltrim), trailing (rtrim) or both (trim) runs of white space: blank, tab, line
// feed, vertical tab, form feed and carriage return.
std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::string trim(const std::string& text);

// The pieces between separators, empty ones included: "a,,b" gives "a", "" and "b"; "" gives
// one empty piece.
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace nc::strings
