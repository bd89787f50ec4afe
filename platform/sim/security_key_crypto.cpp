/*
 * Wraps OpenSSL's EVP interface in value types and plain functions for hashing, HMAC, unpadded
 * AES-256-CBC and P-256 keys. OpenSSL objects are put under smart pointers so that early returns
 * and exceptions release them. Failures follow two patterns: input that may come from outside,
 * such as a peer's point, a PEM text or a ciphertext, gives an empty optional, while a failing
 * library operation on the key's own data throws std::runtime_error. The PIN protocol builds on
 * these pieces: sharedX makes the ECDH product, pinProtocolSecret hashes it, and the result serves
 * as the AES key.
 */
#include "platform/sim/security_key_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace qvsim::detail::keys {
namespace {

constexpr std::size_t kCoordinateBytes = 32;

// These deleter types let std::unique_ptr free each OpenSSL object with the function that belongs
// to it.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// Takes over the caller's reference. The deleter is stored in the shared_ptr, so the header needs
// only a forward declaration of the key type, and copies of a P256Key share one OpenSSL key.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

bool isP256(EVP_PKEY* key)
{
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &length) == 1 &&
           std::strcmp(group, "prime256v1") == 0;
}

// Builds the uncompressed point format, 0x04 followed by x and y, 65 bytes in all. The length
// check matters because nothing in that format marks where x ends: a 31-byte x would pull the
// first byte of y into its place.
std::shared_ptr<EVP_PKEY> publicPoint(const Bytes& x, const Bytes& y)
{
    if (x.size() != kCoordinateBytes || y.size() != kCoordinateBytes) return nullptr;
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    // The parameters point into `point` rather than copying it, so it must stay alive and
    // unchanged until EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return owned(key);
}

std::optional<Bytes> aes256Cbc(const Bytes& key, const Bytes& data, bool encrypt)
{
    // With padding off, CBC can process whole 16-byte blocks only.
    if (key.size() != 32 || data.size() % 16 != 0) return std::nullopt;
    const unsigned char iv[16] = {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // One spare block, because EVP_CipherUpdate may in general write up to a block more than it
    // was given. The final resize trims it: 16 bytes in give 16 bytes out.
    Bytes out(data.size() + 16);
    int written = 0;
    int last = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

}  // namespace

// The body runs before the vector member is destroyed, so the buffer is still there to wipe.
// Declaring a destructor also suppresses the implicit move constructor: moving a WipedBytes copies
// it, and each copy wipes itself.
WipedBytes::~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count);
    // A failure throws, since returning would hand out the zeros the vector was filled with as if
    // they were random.
    if (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("the random generator failed");
    return bytes;
}

Digest sha256(const std::uint8_t* data, std::size_t size)
{
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

Digest hmacSha256(const Bytes& key, const Bytes& data)
{
    Digest mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
             mac.data(), &length) == nullptr)
        throw std::runtime_error("HMAC-SHA-256 failed");
    return mac;
}

WipedBytes pinHash(const std::string& pin)
{
    Digest digest = sha256(pin);
    WipedBytes hash{Bytes(digest.begin(), digest.begin() + 16)};
    // The full digest on the stack holds the PIN's hash too, so it is wiped once the first half
    // has been copied.
    OPENSSL_cleanse(digest.data(), digest.size());
    return hash;
}

std::optional<Bytes> aes256CbcEncrypt(const Bytes& key, const Bytes& data)
{
    return aes256Cbc(key, data, true);
}

std::optional<Bytes> aes256CbcDecrypt(const Bytes& key, const Bytes& data)
{
    return aes256Cbc(key, data, false);
}

P256Key P256Key::generate()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("making a P-256 key failed");
    return P256Key(owned(key));
}

std::optional<P256Key> P256Key::fromPrivatePem(const std::string& pem)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return std::nullopt;
    // Ownership is taken before the curve is checked, so a key of another kind is freed on the
    // early return.
    auto held = owned(key);
    if (!isP256(key)) return std::nullopt;
    return P256Key(held);
}

std::string P256Key::publicKeyPem() const
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1)
        throw std::runtime_error("writing a public key failed");
    char* data = nullptr;
    // `data` points into the BIO's own buffer; the string copies it before the BIO is freed on
    // return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

Bytes P256Key::coordinate(const char* name) const
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &raw) != 1)
        throw std::runtime_error("reading a public point failed");
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    Bytes out(kCoordinateBytes);
    // Pads on the left with zeros. A coordinate whose top byte is zero fits in 31 bytes, yet still
    // comes out as the 32 that publicPoint insists on.
    if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) < 0)
        throw std::runtime_error("reading a public point failed");
    return out;
}

Bytes P256Key::x() const { return coordinate(OSSL_PKEY_PARAM_EC_PUB_X); }
Bytes P256Key::y() const { return coordinate(OSSL_PKEY_PARAM_EC_PUB_Y); }

Bytes P256Key::signDer(const Bytes& message) const
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        throw std::runtime_error("signing failed");
    // The first EVP_DigestSign call gives an upper bound. DER signatures vary in length, up to 72
    // bytes on P-256, so the buffer is cut to the real length after signing.
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
}

std::optional<Bytes> P256Key::sharedX(const Bytes& peerX, const Bytes& peerY) const
{
    auto peer = publicPoint(peerX, peerY);
    if (!peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t length = 0;
    // The final 1 in the set_peer call makes OpenSSL validate the peer's public key before it is
    // used. The first derive call, with a null buffer, asks only for the length.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        return std::nullopt;
    Bytes shared(length);
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1) return std::nullopt;
    shared.resize(length);
    return shared;
}

std::optional<WipedBytes> pinProtocolSecret(const P256Key& own, const Bytes& peerX,
                                            const Bytes& peerY)
{
    auto product = own.sharedX(peerX, peerY);
    if (!product) return std::nullopt;
    Digest digest = sha256(*product);
    // The raw ECDH product and the stack digest are both wiped, leaving the secret in the
    // WipedBytes that is returned.
    OPENSSL_cleanse(product->data(), product->size());
    WipedBytes secret{Bytes(digest.begin(), digest.end())};
    OPENSSL_cleanse(digest.data(), digest.size());
    return secret;
}

}  // namespace qvsim::detail::keys
