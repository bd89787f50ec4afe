// The request signature of the identity-server API as a server computes it, written from the wire
// rules with OpenSSL alone: the tests check the client's signing code and the test identity
// server's checks against it, so it must not share code with either.
//
// Link qvtestidpsignature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// METHOD \n date \n API id \n signed path, and \n body for POST and PUT.
std::string stringToSign(const std::string& method, const std::string& date,
                         const std::string& apiId, const std::string& signedPath,
                         const std::string& body);

// "Basic " + base64(apiId + ":" + base64(HMAC-SHA256(key, toSign))), base64 with "=" fill.
std::string authorization(const std::string& apiId, const std::vector<std::uint8_t>& key,
                          const std::string& toSign);

}  // namespace qvtest
