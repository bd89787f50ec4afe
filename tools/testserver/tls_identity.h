// The certificate and key a TLS test server presents.
#pragma once

#include <string>

namespace qvtestserver {

struct TlsIdentity {
    std::string certificatePem;  // the server's own (leaf) certificate
    std::string keyPem;          // its private key
    // Certificates sent after the leaf, in this order (one or more PEM blocks); empty: the leaf
    // alone.
    std::string chainPem;

    // The same from PEM files; `chainPath` empty: no chain. Throws std::runtime_error when a file
    // cannot be read.
    static TlsIdentity fromFiles(const std::string& certificatePath, const std::string& keyPath,
                                 const std::string& chainPath = {});
};

}  // namespace qvtestserver
