/*
 * Converts between raw bytes and the texts that travel in requests and answers, keeping no state
 * between calls. Decoding is strict: base64url is first rewritten to the standard alphabet and
 * then goes through decodeBase64, whose re-encoding check refuses non-canonical text for both
 * forms. The random texts all draw from one OpenSSL-backed source, which throws when it cannot
 * deliver.
 */
#include "tools/testidp/wire_text.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "runtime/base64.h"
#include "runtime/secure_buffer.h"
#include "runtime/strings.h"

namespace qvtestidp {
namespace {

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

}  // namespace

std::string targetPath(std::string_view target)
{
    if (!target.starts_with("/")) {
        const std::size_t scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            const std::size_t path = target.find('/', scheme + 3);
            target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
        }
    }
    // Without a "?" find gives npos, and substr then keeps the whole text.
    return std::string(target.substr(0, target.find('?')));
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must exist: "%4" fails here, "%41" passes with i + 2 == 2 and size 3.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = nc::strings::hexValue(text[i + 1]);
        const int low = nc::strings::hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a "/". A decoded slash looks like a separator, so a path
        // has to be split into segments before it is decoded.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::optional<std::string> decodeBase64(std::string_view text)
{
    const nc::SecureBuffer decoded =
        nc::crypto::base64DecodeSecure(nc::SecureBuffer(text.data(), text.size()));
    // For example "QR==" carries stray low bits after its one byte; no bytes encode to it, so the
    // comparison below refuses it.
    std::string bytes(decoded.view());
    // The decoder skips what it cannot read; only a text that is the encoding of its bytes is
    // base64.
    if (encodeBase64(bytes) != text) return std::nullopt;
    return bytes;
}

std::string encodeBase64(std::string_view bytes)
{
    std::string text;
    nc::crypto::base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             static_cast<std::int32_t>(bytes.size()), &text);
    return text;
}

bool isBase64Url(std::string_view text)
{
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

std::optional<std::string> decodeBase64Url(std::string_view text)
{
    std::string standard;
    for (char c : text) {
        // Refused before the translation, after which they could no longer be told from a
        // translated "-" or "_" or from the fill added below.
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    while (standard.size() % 4 != 0) standard += '=';
    return decodeBase64(standard);
}

std::string encodeBase64Url(std::string_view bytes)
{
    return nc::crypto::toBase64Url(encodeBase64(bytes));
}

std::string randomHex(std::size_t bytes)
{
    const std::string random = randomBytes(bytes);
    std::string text;
    nc::strings::hexEncode(std::vector<std::uint8_t>(random.begin(), random.end()), &text);
    return text;
}

std::string randomBase64(std::size_t bytes) { return encodeBase64(randomBytes(bytes)); }

std::string randomDigits(std::size_t count)
{
    std::string digits;
    // The unsigned type keeps the remainder within 0 to 9; a negative char would give a character
    // below '0'. Leading zeros stay, so the text has exactly `count` digits.
    for (unsigned char byte : randomBytes(count)) digits += static_cast<char>('0' + byte % 10);
    return digits;
}

}  // namespace qvtestidp
