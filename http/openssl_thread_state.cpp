#include "http/openssl_thread_state.h"

#include <openssl/crypto.h>

namespace nc::http {

OpenSslThreadStateRelease::~OpenSslThreadStateRelease() { OPENSSL_thread_stop(); }

}  // namespace nc::http
