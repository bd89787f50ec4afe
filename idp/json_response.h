// JsonResponse: one answer of the identity server, the HTTP response together with its body
// parsed as JSON. Included by the identity-server client's sources only.
#pragma once

#include <nlohmann/json.hpp>

#include "http/message.h"

namespace nc::idp_detail {

struct JsonResponse {
    http::Response response;  // headers, body bytes, status and reason as received
    nlohmann::json json;      // the parsed body; null until set
};

}  // namespace nc::idp_detail
