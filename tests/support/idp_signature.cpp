/*
 * Joins a request's parts into the text to sign, then turns that text and a key into Basic
 * credentials; the caller carries the text between the two steps.
 */
#include "tests/support/idp_signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qvtest {
namespace {

std::string base64(const unsigned char* data, std::size_t size)
{
    // Rounds up to whole groups of three: a 32-byte MAC gives 4 * 11 = 44 characters.
    // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
    std::string text(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                        static_cast<int>(size));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

}  // namespace

std::string stringToSign(const std::string& method, const std::string& date,
                         const std::string& apiId, const std::string& signedPath,
                         const std::string& body)
{
    std::string text = method + "\n" + date + "\n" + apiId + "\n" + signedPath;
    // An empty body still adds the newline here; for other methods the body is ignored.
    if (method == "POST" || method == "PUT") text += "\n" + body;
    return text;
}

std::string authorization(const std::string& apiId, const std::vector<std::uint8_t>& key,
                          const std::string& toSign)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &macSize);
    const std::string credentials = apiId + ":" + base64(mac, macSize);
    return "Basic " +
           base64(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size());
}

}  // namespace qvtest
