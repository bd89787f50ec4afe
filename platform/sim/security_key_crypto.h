// The cryptography of the software security keys, over OpenSSL: ES256 credential keys, the ECDH
// key agreement and AES-256-CBC of CTAP's PIN protocol 1, SHA-256 and HMAC-SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace qvsim::detail::keys {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// A secret copy (a PIN's hash, a shared secret, a PIN token), wiped when it goes.
struct WipedBytes {
    Bytes bytes;
    ~WipedBytes();
};

Bytes randomBytes(std::size_t count);
Digest sha256(const std::uint8_t* data, std::size_t size);
inline Digest sha256(const Bytes& data) { return sha256(data.data(), data.size()); }
inline Digest sha256(const std::string& text)
{
    return sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
Digest hmacSha256(const Bytes& key, const Bytes& data);

// What CTAP's PIN protocol compares: the first 16 bytes of SHA-256 of the PIN.
WipedBytes pinHash(const std::string& pin);

// AES-256-CBC with a zero IV and no padding: none when the key is not 32 bytes or the data not a
// whole number of blocks.
std::optional<Bytes> aes256CbcEncrypt(const Bytes& key, const Bytes& data);
std::optional<Bytes> aes256CbcDecrypt(const Bytes& key, const Bytes& data);

// A P-256 key pair (private key and all).
class P256Key {
public:
    static P256Key generate();
    // None for a text that is no PEM private key on P-256.
    static std::optional<P256Key> fromPrivatePem(const std::string& pem);

    std::string publicKeyPem() const;
    // The public point's affine coordinates, 32 bytes each.
    Bytes x() const;
    Bytes y() const;
    // An ECDSA signature over SHA-256 of `message`, DER-encoded.
    Bytes signDer(const Bytes& message) const;
    // The x coordinate of the ECDH product with the peer's public point; none when the point is
    // not on the curve.
    std::optional<Bytes> sharedX(const Bytes& peerX, const Bytes& peerY) const;

private:
    explicit P256Key(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    Bytes coordinate(const char* name) const;

    std::shared_ptr<evp_pkey_st> key_;
};

// PIN protocol 1's shared secret: SHA-256 of the x coordinate of the ECDH product; none for a
// peer point off the curve.
std::optional<WipedBytes> pinProtocolSecret(const P256Key& own, const Bytes& peerX,
                                            const Bytes& peerY);

}  // namespace qvsim::detail::keys
