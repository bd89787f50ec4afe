// Counts the key derivations of the process from outside the module: the LogonUI stand-in
// defines OpenSSL's PKCS5_PBKDF2_HMAC itself and exports it from its executable (CMake's link
// option on qvlogonui_host), so that the dynamic linker binds the calls of every library it
// loads, the module's SQLCipher and storage layer included, to this definition first. Each call
// is counted and passed on unchanged to OpenSSL's own function, except in the sanitizer builds,
// where a PBKDF2-HMAC-SHA512 (all of the module's) is derived by pbkdf2_sha512.h: the same bytes
// without OpenSSL's allocations.
//
// A database key is PBKDF2 over a passphrase with thousands of rounds; SQLCipher also derives
// the HMAC key of every open, from the page key, with 2 rounds, raw key or not. Only runs of
// more rounds than that are counted: those are the derivations a cached key saves.
#pragma once

#include <cstdint>
#include <optional>

namespace qvlogonui {

// The key derivations so far; none when the counting definition is not the one the process's
// libraries bind to (the executable does not export it), so that a count is never a false zero.
std::optional<std::uint64_t> keyDerivations();

}  // namespace qvlogonui
