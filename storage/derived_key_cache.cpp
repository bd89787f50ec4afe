/*
 * Keeps SQLCipher raw key texts in one process-wide map, so that repeated opens skip the slow
 * PBKDF2 step. A lookup holds the cache mutex just long enough to find or create a slot, then
 * releases it and takes the slot's own mutex to derive or copy the key, so different files can
 * derive in parallel. Dropping an entry removes it from the map alone: a caller that already
 * shares the slot finishes with it undisturbed.
 */
#include "storage/derived_key_cache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace nc {
namespace {

// SQLCipher 4's settings the storage layer keeps: PBKDF2-HMAC-SHA512, 16000 rounds, a 256-bit key.
constexpr int kRounds = 16000;
constexpr std::size_t kKeySize = 32;

struct Slot {
    std::mutex mutex;
    SecureBuffer rawKey;  // empty until derived
};

struct Cache {
    std::mutex mutex;
    // The salt followed by the passphrase's digest.
    std::map<std::string, std::shared_ptr<Slot>> slots;
    // Atomic because it is raised without the cache mutex; clearing the slots does not reset it.
    std::atomic<std::uint64_t> derivations{0};
};

Cache& cache()
{
    static Cache instance;
    return instance;
}

std::string slotName(const std::string& passphrase, const SqlCipherSalt& salt)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), digest);
    // 16 salt bytes and 32 digest bytes: the fixed lengths keep the name unambiguous, and the
    // explicit sizes carry zero bytes along.
    std::string name(reinterpret_cast<const char*>(salt.data()), salt.size());
    name.append(reinterpret_cast<const char*>(digest), sizeof digest);
    return name;
}

void appendHex(std::uint8_t* out, const std::uint8_t* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(digits[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<std::uint8_t>(digits[bytes[i] & 0x0f]);
    }
}

SecureBuffer derive(const std::string& passphrase, const SqlCipherSalt& salt)
{
    // Counted before the work starts, so a failed derivation counts too.
    countSqlCipherDerivation();
    SecureBuffer key(kKeySize);
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                          static_cast<int>(salt.size()), kRounds, EVP_sha512(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        return {};
    }
    // x' + key + salt + '
    SecureBuffer text(2 + 2 * (kKeySize + kSqlCipherSaltSize) + 1);
    // The text has 99 characters: the key's digits start at 2, the salt's at 66, and the closing
    // quote stands at 98.
    std::uint8_t* out = text.data();
    out[0] = 'x';
    out[1] = '\'';
    appendHex(out + 2, key.data(), kKeySize);
    appendHex(out + 2 + 2 * kKeySize, salt.data(), salt.size());
    out[text.size() - 1] = '\'';
    return text;
}

}  // namespace

SecureBuffer sqlCipherRawKey(const std::string& passphrase, const SqlCipherSalt& salt,
                             bool* derived)
{
    if (derived != nullptr) *derived = false;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(cache().mutex);
        auto& held = cache().slots[slotName(passphrase, salt)];
        if (!held) held = std::make_shared<Slot>();
        slot = held;
    }
    // Held while deriving, so that others asking for the same file wait for this derivation.
    std::lock_guard lock(slot->mutex);
    // A failed derivation leaves the slot empty, so the next caller tries again.
    if (slot->rawKey.empty()) {
        slot->rawKey = derive(passphrase, salt);
        if (derived != nullptr) *derived = true;
    }
    return slot->rawKey;
}

void forgetSqlCipherKey(const std::string& passphrase, const SqlCipherSalt& salt)
{
    std::lock_guard lock(cache().mutex);
    cache().slots.erase(slotName(passphrase, salt));
}

void clearSqlCipherKeys()
{
    std::lock_guard lock(cache().mutex);
    cache().slots.clear();
}

std::uint64_t sqlCipherDerivationCount() { return cache().derivations.load(); }

void countSqlCipherDerivation() { cache().derivations.fetch_add(1); }

}  // namespace nc
