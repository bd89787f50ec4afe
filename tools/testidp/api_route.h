// Which endpoint an API request is for, from its method, its path after the URL's path
// ("/api/<version>/...") and, for POST /auth, the "type" of its body. Internal: includes
// nlohmann json.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/testidp/test_identity_server.h"

namespace qvtestidp {

struct ApiRoute {
    Endpoint endpoint = Endpoint::Unknown;
    std::string version;      // the path's version segment, whatever it is
    std::string userSegment;  // Factors and ThrottleReset: the user's path segment as sent
    std::string reference;    // PushPoll and LinkPoll
    std::optional<nlohmann::json> body;  // the body, when it is JSON
    // Unknown: whether the request named /auth but its body had no type the server knows.
    bool unreadableAuth = false;
};

ApiRoute routeApiRequest(const std::string& method, const std::string& apiPath,
                         const std::string& body);

}  // namespace qvtestidp
