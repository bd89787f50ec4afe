// The request signature as a server computes it, with OpenSSL alone (independent of the client's
// own signing code).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace qvtest {

// Standard base64 with "=" fill.
inline std::string base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// "Basic " + base64(apiId + ":" + base64(HMAC-SHA256 of `signedText` keyed with `key`)).
inline std::string expectedAuthorization(const std::string& apiId, const std::string& key,
                                         const std::string& signedText)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac,
         &macLength);
    return "Basic " +
           base64(apiId + ":" + base64(std::string(reinterpret_cast<char*>(mac), macLength)));
}

}  // namespace qvtest
