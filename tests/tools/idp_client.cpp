#include "tests/tools/idp_client.h"

#include <ctime>
#include <stdexcept>
#include <strings.h>

#include "tests/support/raw_client.h"

namespace qvtest {
namespace {

bool sameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

IdpReply parseReply(const std::string& received)
{
    IdpReply reply;
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (received.size() < 12 || headEnd == std::string::npos) return reply;
    reply.status = std::stoi(received.substr(9, 3));
    reply.head = received.substr(0, headEnd);
    reply.body = received.substr(headEnd + 4);
    return reply;
}

}  // namespace

std::string signingDate(std::chrono::system_clock::time_point time)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %d %d:%02d:%02d.%03d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<int>(milliseconds % 1000));
    return text;
}

void IdpMessage::set(const std::string& name, const std::string& value)
{
    for (auto& [present, current] : headers)
        if (sameName(present, name)) {
            current = value;
            return;
        }
    headers.emplace_back(name, value);
}

void IdpMessage::remove(const std::string& name)
{
    std::erase_if(headers, [&](const auto& header) { return sameName(header.first, name); });
}

std::string IdpMessage::wire() const
{
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::optional<std::string> IdpReply::header(const std::string& name) const
{
    const auto all = headers(name);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::vector<std::string> IdpReply::headers(const std::string& name) const
{
    std::vector<std::string> values;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && sameName(line.substr(0, colon), name)) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            values.push_back(value);
        }
        start = end;
    }
    return values;
}

IdpMessage IdpClient::make(const std::string& method, const std::string& endpoint,
                           const std::string& body, const std::string& cookie) const
{
    const std::string apiPath = "/api/" + version + endpoint;
    const std::string stamp = date.value_or(signingDate(std::chrono::system_clock::now()));
    IdpMessage message;
    message.method = method;
    message.target = urlPath + apiPath;
    message.body = body;
    message.toSign = stringToSign(method, stamp, apiId, "/" + realm + apiPath, body);
    message.headers = {{"Authorization", authorization(apiId, key, message.toSign)},
                       {"User-Agent", userAgent},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"X-QV-Ext-Date", stamp},
                       {"X-Request-ID", requestId},
                       {"Cookie", cookie}};
    return message;
}

IdpReply IdpClient::send(const IdpMessage& message) const
{
    return exchangeRaw(port, tls, caFile, message.wire());
}

IdpReply IdpClient::probe() const
{
    const std::string path = urlPath.ends_with("/") ? urlPath : urlPath + "/";
    return exchangeRaw(
        port, tls, caFile,
        "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Quorvane\r\n\r\n");
}

IdpReply exchangeRaw(std::uint16_t port, bool tls, const std::string& caFile,
                     const std::string& request)
{
    RawClient client(port);
    if (tls && !client.startTls(caFile)) throw std::runtime_error("TLS handshake failed");
    client.send(request);
    return parseReply(client.receiveAll());
}

}  // namespace qvtest
