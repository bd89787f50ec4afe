/*
 * Loads a TLS identity by copying PEM files byte for byte; whether the contents are usable only
 * shows when a context is built from them.
 */
#include "tools/testserver/tls_identity.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtestserver {
namespace {

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

TlsIdentity TlsIdentity::fromFiles(const std::string& certificatePath, const std::string& keyPath,
                                   const std::string& chainPath)
{
    // The values follow the order in which the members are declared: certificate, key, chain.
    return {readFile(certificatePath), readFile(keyPath),
            chainPath.empty() ? std::string() : readFile(chainPath)};
}

}  // namespace qvtestserver
