#include "http/message.h"

#include <ostream>

#include "http/client.h"

namespace nc::http {

Client::~Client() = default;

Request::Request(std::string method, Url url, std::int32_t timeout)
    : method(std::move(method)), url(std::move(url)), timeout(timeout)
{
}

void Request::addHeader(const std::string& name, const std::string& value)
{
    headers.emplace_back(name, value);
}

std::ostream& operator<<(std::ostream& os, const Request& request)
{
    return os << request.method << ' ' << request.url.full;
}

std::ostream& operator<<(std::ostream& os, const Response& response)
{
    return os << static_cast<std::uint32_t>(response.status) << ' ' << response.reason;
}

}  // namespace nc::http
