// CredProtectW and CredIsProtectedW, and the protection they share with the unpacking and the LSA
// (platform/sim/credential_protection_state.h).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/credential_protection_state.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine_secret.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

// A protected text is this marker, a type digit, ':' and the base64 of nonce, ciphertext and tag.
// protectCredential builds it, protectionOf knows it by shape and unprotectCredential opens it, so
// the three change together.
constexpr std::u16string_view MARKER = u"QVCP:";
constexpr std::size_t HEAD = MARKER.size() + 2;  // the marker, the type's digit, ':'
// Twelve bytes is the IV length GCM uses by default in OpenSSL; neither seal nor unseal sets
// another.
constexpr std::size_t NONCE = 12;
constexpr std::size_t TAG = 16;
// At this limit the sealed bytes come to 268,435,482 and their base64 to 357,913,976, which still
// fits the int lengths the EVP calls take.
constexpr std::size_t LONGEST_CLEAR = 0x7FFFFFF;  // characters; keeps every size in range
constexpr const char* SECRET_NAME = "credential-protection";

// Bytes that are wiped when they go.
struct SecretBytes {
    // Sized once, at construction: growing the vector later would free the old buffer without
    // wiping it.
    std::vector<std::uint8_t> bytes;
    explicit SecretBytes(std::size_t size) : bytes(size) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
};

// Declared ahead of the early returns that follow it, so its copy of the key is wiped on those
// paths too.
struct SecretKey {
    MachineSecret key{};
    ~SecretKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Three bytes become four characters, rounded up to a whole group: 28 bytes give 30 / 3 * 4 = 40.
std::size_t encodedLength(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

char16_t typeDigit(CRED_PROTECTION_TYPE type) { return static_cast<char16_t>(u'0' + type); }

// What the ciphertext is bound to besides the key: the type, and the user it is protected for.
std::string boundData(CRED_PROTECTION_TYPE type)
{
    // GCM authenticates this string without storing it in the text. Changing the type digit, or
    // opening a user-protected text under another user's SID, therefore makes the tag check in
    // unseal fail.
    std::string data = "QVCP";
    data += static_cast<char>('0' + type);
    if (type == CredUserProtection) data += ":" + qvsim::processUserSid();
    return data;
}

std::u16string encode(const std::vector<std::uint8_t>& bytes)
{
    // The extra character takes the NUL that EVP_EncodeBlock writes at the end; the count it
    // returns leaves that NUL out.
    std::string ascii(encodedLength(bytes.size()) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ascii.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    return std::u16string(ascii.begin(), ascii.begin() + n);
}

bool isBase64Char(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'+' || c == u'/' || c == u'=';
}

// The raw bytes of a body of base64 characters; nothing when it is not one.
std::optional<std::vector<std::uint8_t>> decode(std::u16string_view body)
{
    if (body.empty() || body.size() % 4 != 0) return std::nullopt;
    std::string ascii;
    ascii.reserve(body.size());
    for (char16_t c : body) {
        // Tested before the cast to char, which drops the high byte: U+0141 would otherwise pass
        // as 'A' (0x41).
        if (!isBase64Char(c)) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    std::vector<std::uint8_t> bytes(body.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(ascii.data()),
                                  static_cast<int>(ascii.size()));
    if (n < 0) return std::nullopt;
    // For a 40-character body ending in "==", n is 30 and the two steps below bring it to the 28
    // bytes that were encoded.
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding's zero bytes.
    if (body.back() == u'=') --size;
    if (body.size() >= 2 && body[body.size() - 2] == u'=') --size;
    bytes.resize(size);
    return bytes;
}

// Fills `out` with nonce, ciphertext and tag in that order. GCM adds no padding, so the ciphertext
// is exactly as long as the clear bytes, which protectedLength counts on.
bool seal(const MachineSecret& key, const std::string& bound, const std::uint8_t* clear,
          std::size_t size, std::vector<std::uint8_t>& out)
{
    out.assign(NONCE + size + TAG, 0);
    // Each call draws a new nonce, since using one twice under the same key breaks GCM's secrecy
    // and its tag.
    if (RAND_bytes(out.data(), NONCE) != 1) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(bound.data()),
                                static_cast<int>(bound.size())) == 1;
    // An empty vector may give a null data pointer, and a null input means something else to EVP
    // in GCM mode, so an empty text skips this step.
    if (ok && size != 0)
        ok = EVP_EncryptUpdate(ctx, out.data() + NONCE, &n, clear, static_cast<int>(size)) == 1;
    // The tag exists only once the final step has run.
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + NONCE + size, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, out.data() + NONCE + size) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// `sealed` must hold at least the nonce and tag, or the subtraction below wraps; protectionOf has
// checked that for unprotectCredential. `clear` is filled before the tag is verified, so its bytes
// mean nothing when this returns false.
bool unseal(const MachineSecret& key, const std::string& bound, std::vector<std::uint8_t>& sealed,
          SecretBytes& clear)
{
    const std::size_t size = sealed.size() - NONCE - TAG;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int n = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(bound.data()),
                                static_cast<int>(bound.size())) == 1;
    if (ok && size != 0)
        ok = EVP_DecryptUpdate(ctx, clear.bytes.data(), &n, sealed.data() + NONCE,
                               static_cast<int>(size)) == 1;
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, sealed.data() + NONCE + size) == 1 &&
         EVP_DecryptFinal_ex(ctx, clear.bytes.data() + size, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::u16string_view withoutTrailingNuls(std::u16string_view text)
{
    while (!text.empty() && text.back() == u'\0') text.remove_suffix(1);
    return text;
}

}  // namespace

// An exact length, which CredProtectW reports to its callers. Eight characters are 16 bytes, 44
// once sealed, 60 in base64 and 67 with the head.
std::size_t protectedLength(std::size_t clearChars)
{
    return HEAD + encodedLength(NONCE + 2 * clearChars + TAG);
}

std::optional<std::u16string> protectCredential(std::u16string_view clear,
                                                CRED_PROTECTION_TYPE type)
{
    if (clear.size() > LONGEST_CLEAR) return std::nullopt;
    SecretKey key;
    const auto secret = machineSecret(SECRET_NAME);
    if (!secret) return std::nullopt;
    key.key = *secret;
    SecretBytes bytes(2 * clear.size());
    for (std::size_t i = 0; i < clear.size(); ++i) {
        // Low byte first whatever the host's byte order; unprotectCredential joins the pairs the
        // same way.
        bytes.bytes[2 * i] = static_cast<std::uint8_t>(clear[i] & 0xFF);
        bytes.bytes[2 * i + 1] = static_cast<std::uint8_t>(clear[i] >> 8);
    }
    const std::string bound = boundData(type);
    std::u16string text;
    // The encoding is random: a short clear text might turn up inside it by chance, which a new
    // nonce undoes (a text that the marker itself holds cannot be avoided).
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::vector<std::uint8_t> sealed;
        if (!seal(key.key, bound, bytes.bytes.data(), bytes.bytes.size(), sealed))
            return std::nullopt;
        text = std::u16string(MARKER) + typeDigit(type) + u':' + encode(sealed);
        // The search starts past the head, so a match inside the marker does not count. A
        // one-letter text such as "A" turns up in nearly half of the 40-character bodies, so
        // retries are normal; after 64 tries the last text stands.
        if (clear.empty() || text.find(clear, HEAD) == std::u16string::npos) break;
    }
    return text;
}

// Judges the shape alone, without the key: a text that passes may still come back from
// unprotectCredential as NotHere.
std::optional<CRED_PROTECTION_TYPE> protectionOf(std::u16string_view text)
{
    text = withoutTrailingNuls(text);
    // The length test comes first and keeps the fixed positions below in range; the shortest
    // protected text has 47 characters.
    if (text.size() < protectedLength(0) || text.substr(0, MARKER.size()) != MARKER ||
        text[HEAD - 1] != u':')
        return std::nullopt;
    const char16_t digit = text[MARKER.size()];
    if (digit != typeDigit(CredUserProtection) && digit != typeDigit(CredTrustedProtection))
        return std::nullopt;
    const auto sealed = decode(text.substr(HEAD));
    // The size is compared before subtracting because the types are unsigned. An odd remainder
    // cannot be whole 16-bit characters.
    if (!sealed || sealed->size() < NONCE + TAG || (sealed->size() - NONCE - TAG) % 2 != 0)
        return std::nullopt;
    return static_cast<CRED_PROTECTION_TYPE>(digit - u'0');
}

// `text` must not view `clear`, which is emptied before `text` is read. An unprotected text is
// handed back without its trailing NULs.
CredentialText unprotectCredential(std::u16string_view text, std::u16string& clear)
{
    text = withoutTrailingNuls(text);
    clear.clear();
    const auto type = protectionOf(text);
    if (!type) {
        clear.assign(text);
        return CredentialText::Clear;
    }
    // Cannot come back empty: protectionOf has just decoded the same body.
    auto sealed = decode(text.substr(HEAD));
    SecretKey key;
    const auto secret = machineSecret(SECRET_NAME);
    if (!secret) return CredentialText::NotHere;
    key.key = *secret;
    // The spare byte keeps the buffer non-empty for an empty text, so the pointer past the clear
    // bytes that unseal passes to the final step stays inside it.
    SecretBytes bytes(sealed->size() - NONCE - TAG + 1);
    // A different machine secret, a different user and altered text all end here and cannot be
    // told apart.
    if (!unseal(key.key, boundData(*type), *sealed, bytes)) return CredentialText::NotHere;
    const std::size_t chars = (sealed->size() - NONCE - TAG) / 2;
    // Reserved in full so that growing the string does not leave pieces of the clear text in freed
    // buffers.
    clear.reserve(chars);
    for (std::size_t i = 0; i < chars; ++i)
        clear.push_back(static_cast<char16_t>(bytes.bytes[2 * i] | (bytes.bytes[2 * i + 1] << 8)));
    return CredentialText::Unprotected;
}

}  // namespace qvsim::detail

namespace {

// Stops at the count or at the first NUL, whichever comes first, so the caller's text needs no
// terminator within the count.
std::u16string_view credentialText(const WCHAR* text, DWORD chars)
{
    std::size_t length = 0;
    while (length < chars && text[length] != u'\0') ++length;
    return {text, length};
}

}  // namespace

extern "C" {

BOOL CredProtectW(BOOL asSelf, LPWSTR credentials, DWORD credentialChars,
                  LPWSTR protectedCredentials, DWORD* maxChars,
                  CRED_PROTECTION_TYPE* protectionType)
{
    if (qvsim::detail::failedByTest("CredProtectW")) return FALSE;
    if (credentials == nullptr || maxChars == nullptr)
        return qvsim::detail::fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view clear = credentialText(credentials, credentialChars);
    // Refused before the size is worked out, so the cast to DWORD below cannot truncate.
    if (clear.size() > qvsim::detail::LONGEST_CLEAR)
        return qvsim::detail::fail(ERROR_INVALID_PARAMETER);
    // Counts the terminator: eight characters need 68.
    const DWORD needed = static_cast<DWORD>(qvsim::detail::protectedLength(clear.size()) + 1);
    if (protectedCredentials == nullptr || *maxChars < needed) {
        *maxChars = needed;
        return qvsim::detail::fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const CRED_PROTECTION_TYPE type = asSelf ? CredUserProtection : CredTrustedProtection;
    const auto text = qvsim::detail::protectCredential(clear, type);
    if (!text) return qvsim::detail::fail(ERROR_INTERNAL_ERROR);
    std::memcpy(protectedCredentials, text->data(), text->size() * sizeof(WCHAR));
    protectedCredentials[text->size()] = u'\0';
    *maxChars = needed;
    if (protectionType != nullptr) *protectionType = type;
    return TRUE;
}

BOOL CredIsProtectedW(LPWSTR credentials, CRED_PROTECTION_TYPE* protectionType)
{
    if (qvsim::detail::failedByTest("CredIsProtectedW")) return FALSE;
    if (credentials == nullptr || protectionType == nullptr)
        return qvsim::detail::fail(ERROR_INVALID_PARAMETER);
    // An unprotected text is an answer, not a failure: the call still returns TRUE. There is no
    // length parameter, so the text must be terminated.
    const auto type = qvsim::detail::protectionOf(std::u16string_view(credentials));
    *protectionType = type ? *type : CredUnprotected;
    return TRUE;
}
}
