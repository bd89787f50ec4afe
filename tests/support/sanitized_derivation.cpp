// The sanitized test programs' PKCS5_PBKDF2_HMAC.
//
// Most cases set up a machine whose configuration and data stores are SQLCipher databases, and
// each open derives a key of thousands of rounds. OpenSSL allocates on every round; under
// AddressSanitizer each of those allocations takes fresh memory until the quarantine is full, and
// the page faults cost a case more than all its own work. The test programs of the sanitizer
// builds export this definition (tests/CMakeLists.txt), so that their own code and every module
// they load bind to it: SHA-512 derivations are made without allocations (the same bytes), any
// other call goes to OpenSSL. It is weak: a program of the LogonUI stand-in's host keeps the
// host's counting definition, which derives the same way.
#include <openssl/evp.h>

#include "tools/logonui/pbkdf2_sha512.h"

extern "C" __attribute__((weak, visibility("default"))) int PKCS5_PBKDF2_HMAC(
    const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
    const EVP_MD* digest, int keylen, unsigned char* out)
{
    return qvlogonui::pbkdf2HmacHereOrInOpenSsl(pass, passlen, salt, saltlen, iter, digest, keylen,
                                               out, true);
}
