/*
 * Converts text between UTF-8 and UTF-16, one code point at a time, and carries on past malformed
 * input.
 */
#include "browser_host/cef/text_utf16.h"

namespace qvcef {

std::u16string Utf8ToUtf16(const std::string& text)
{
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                                                  : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t point = 0xFFFD;
        if (length != 0 && i + length <= text.size()) {
            // The mask keeps the lead's payload bits, and each further byte adds six: E2 82 AC
            // gives 0x2, 0x82, then 0x20AC.
            point = length == 1 ? lead : lead & (0x7F >> length);
            bool valid = true;
            for (int k = 1; k < length; ++k) {
                const unsigned char next = static_cast<unsigned char>(text[i + k]);
                valid = valid && (next & 0xC0) == 0x80;
                point = point << 6 | (next & 0x3F);
            }
            if (!valid || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) point = 0xFFFD;
            // After a bad continuation byte only the lead is skipped, so a valid character right
            // behind it is still decoded.
            i += valid ? length : 1;
        } else {
            ++i;
        }
        if (point > 0xFFFF) {
            // Splits the 20 bits left into a surrogate pair: 0x1F600 becomes 0xF600, giving D83D
            // and DE00.
            point -= 0x10000;
            result += static_cast<char16_t>(0xD800 + (point >> 10));
            result += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            result += static_cast<char16_t>(point);
        }
    }
    return result;
}

std::string Utf16ToUtf8(LPCWSTR text)
{
    std::string result;
    if (!text) return result;
    for (const WCHAR* p = text; *p; ++p) {
        char32_t point = *p;
        // Reading p[1] stays in bounds, since *p is not the terminator. A pair uses up both units;
        // a lone surrogate falls to the next branch.
        if (point >= 0xD800 && point <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = 0xFFFD;
        }
        if (point < 0x80) {
            result += static_cast<char>(point);
        } else if (point < 0x800) {
            result += static_cast<char>(0xC0 | point >> 6);
            result += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            result += static_cast<char>(0xE0 | point >> 12);
            result += static_cast<char>(0x80 | (point >> 6 & 0x3F));
            result += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | point >> 18);
            result += static_cast<char>(0x80 | (point >> 12 & 0x3F));
            result += static_cast<char>(0x80 | (point >> 6 & 0x3F));
            result += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return result;
}

}  // namespace qvcef
