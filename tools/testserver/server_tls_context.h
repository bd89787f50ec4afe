// The OpenSSL server context of a TLS test server.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "tools/testserver/tls_identity.h"

namespace qvtestserver {

// TLS 1.2 only, presenting `identity` (its chain after the leaf, nothing else), at OpenSSL's
// security level 0 so that weak test keys can be served too. Throws std::runtime_error when the
// certificate or key cannot be used.
std::unique_ptr<boost::asio::ssl::context> makeServerTlsContext(const TlsIdentity& identity);

}  // namespace qvtestserver
