// JsonResponse: one answer of the identity server, the HTTP response together with its body
// parsed as JSON, and the depth limit every JSON text from outside is held to before it is parsed.
// Included by the identity-server client's sources only.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.h"

namespace nc::idp_detail {

// Answers may carry seeds and passcodes: the body bytes and the string values of the parsed JSON
// are wiped before their memory is released, whichever way the answer ends.
struct JsonResponse {
    JsonResponse() = default;
    JsonResponse(JsonResponse&& other) noexcept = default;
    JsonResponse& operator=(JsonResponse&& other) noexcept;
    JsonResponse(const JsonResponse&) = delete;
    JsonResponse& operator=(const JsonResponse&) = delete;
    ~JsonResponse();

    http::Response response;  // headers, body bytes, status and reason as received
    nlohmann::json json;      // the parsed body; null until set
};

// The deepest nesting of arrays and objects a JSON text from outside may have. The JSON library
// copies and dumps a value one call deeper per level; under this limit that stays far from the end
// of the stack, and no answer of the identity server comes near it.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether `text` opens more than `limit` arrays and objects inside one another, counted on the raw
// bytes without parsing (brackets inside strings do not count), so that it is safe on any input.
bool nestsDeeperThan(std::string_view text, std::size_t limit) noexcept;

}  // namespace nc::idp_detail
