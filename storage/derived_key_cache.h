// The page keys of the encrypted database files, derived once per file and module life.
//
// SQLCipher turns a passphrase into a file's page key with PBKDF2-HMAC-SHA512 over the salt held
// in the file's first 16 bytes, 16000 rounds: about 10 ms in an optimized build, several times
// that under the sanitizers, on every open. The module opens the same few files many times per
// sign-in with the same passphrase. So the SQLite layer derives the key of an existing file here
// and hands SQLCipher the raw key with the salt, which SQLCipher takes without deriving; the files
// are the same bytes either way.
//
// The key is a function of the passphrase and the salt alone, so an entry can miss but never
// mislead: a file created anew has a new salt, and a new passphrase (the master key follows the
// machine's identity) has another digest; neither finds an entry. Entries are keyed by the salt and
// a SHA-256 digest of the passphrase; the keys live in wiping buffers and are never written or
// logged. Thread-safe: threads asking for one file's key at once derive it once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/secure_buffer.h"

namespace nc {

inline constexpr std::size_t kSqlCipherSaltSize = 16;
using SqlCipherSalt = std::array<std::uint8_t, kSqlCipherSaltSize>;

// SQLCipher's raw key text for a file with `salt` opened with `passphrase`:
// "x'<64 hexadecimal digits of the key><32 of the salt>'", derived unless kept already. Empty when
// the derivation fails. `derived`, when given, tells whether this call ran the derivation.
SecureBuffer sqlCipherRawKey(const std::string& passphrase, const SqlCipherSalt& salt,
                             bool* derived = nullptr);

// Drops the entry of this passphrase and salt (a raw key the file refused).
void forgetSqlCipherKey(const std::string& passphrase, const SqlCipherSalt& salt);

// Drops every entry: when the module ends, and for tests.
void clearSqlCipherKeys();

// The key derivations of this process: those above and the passphrase opens SQLCipher derives for
// (countSqlCipherDerivation).
std::uint64_t sqlCipherDerivationCount();
void countSqlCipherDerivation();

}  // namespace nc
