/*
 * Ties OpenSSL's per-thread clean-up to the end of a scope.
 */
#include "runtime/openssl_thread_state.h"

#include <openssl/crypto.h>

namespace nc {

OpenSslThreadStateRelease::~OpenSslThreadStateRelease() { OPENSSL_thread_stop(); }

}  // namespace nc
