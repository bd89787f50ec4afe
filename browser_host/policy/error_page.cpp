/*
 * Builds the HTML shown for a failed load, and provides two encoders for carrying content in an
 * address. errorPage passes the address and the error text through htmlEscape, so neither can open
 * a tag or an entity in the page. It calls neither encoder: base64Encode takes raw bytes,
 * uriEncode takes text, and a caller combines them as needed.
 */
#include "browser_host/policy/error_page.h"


namespace qvcef::policy {

std::string htmlEscape(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        case '"': result += "&quot;"; break;
        case '\'': result += "&#39;"; break;
        default: result += c;
        }
    }
    return result;
}

std::string errorPage(std::string_view url, std::string_view errorText, int errorCode)
{
    return "<html><body bgcolor=\"white\"><h2>Failed to load URL " + htmlEscape(url) +
        " with error " + htmlEscape(errorText) + " (" + std::to_string(errorCode) +
        ").</h2></body></html>";
}

std::string base64Encode(const void* data, std::size_t size)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string result;
    // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    result.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t left = size - i;
        // Missing bytes count as zero, and the tests on left keep the reads inside the buffer. The
        // single byte 0x4D gives 0x4D0000, whose first two six-bit pieces are 19 and 16: "TQ==".
        const unsigned group = bytes[i] << 16 | (left > 1 ? bytes[i + 1] << 8 : 0) |
            (left > 2 ? bytes[i + 2] : 0);
        result += kAlphabet[group >> 18 & 0x3F];
        result += kAlphabet[group >> 12 & 0x3F];
        result += left > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
        result += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return result;
}

std::string uriEncode(std::string_view text, bool plusForBlank)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kUnreserved = "-_.!~*'()";
    std::string result;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside kHex
        // below.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') || kUnreserved.find(c) != std::string_view::npos) {
            result += c;
        } else if (c == ' ' && plusForBlank) {
            // A literal plus is not in kUnreserved and becomes "%2B", so the two stay distinct.
            result += '+';
        } else {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0xF];
        }
    }
    return result;
}

}  // namespace qvcef::policy
