// The identity a TLS test server presents for a certificate of the shared test PKI: the
// certificate with its key, no chain.
#pragma once

#include "tests/support/test_pki.h"
#include "tools/testserver/tls_identity.h"

namespace qvtest {

inline qvtestserver::TlsIdentity tlsIdentityOf(
    const TestCertificate& certificate = TestPki::shared().server())
{
    return {certificate.pem, certificate.keyPem, {}};
}

}  // namespace qvtest
