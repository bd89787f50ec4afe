// The request pipeline of the identity-server client: paths, the signed headers, the request id,
// cookies, the redacted log lines, and jsonRequest, which sends one request and checks its answer.
#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/client.h"
#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "runtime/base64.h"
#include "runtime/concat.h"
#include "runtime/digest.h"
#include "runtime/http_date.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/strings.h"
#include "runtime/sysinfo.h"
#include "runtime/uuid.h"

namespace nc::idp_detail {
namespace {

constexpr const char* kAuthHeaderContext = "Authenticator makeAuthHeader";

// Body text as it is sent and signed: 4 blanks of indentation, non-ASCII characters as UTF-8,
// invalid UTF-8 refused by the JSON library.
std::string dumpBody(const nlohmann::json& body)
{
    if (body.is_null()) return {};
    return body.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The keys whose values never reach the log.
const std::unordered_set<std::string>& redactedKeys()
{
    static const std::unordered_set<std::string> keys{"password", "token",           "otp",
                                                      "key",      "currentPassword", "newPassword"};
    return keys;
}

}  // namespace

std::string makeApiPath(const std::string& version, const std::string& endpointPath)
{
    return "/api/" + version + endpointPath;
}

std::string makeStringToSign(const std::string& method, const std::string& timestamp,
                             const std::string& apiId, const std::string& realm,
                             const std::string& apiPath, const std::string& body)
{
    std::string text = method + "\n" + timestamp + "\n" + apiId + "\n" + "/" + realm + apiPath;
    if (method == "POST" || method == "PUT") text += "\n" + body;
    return text;
}

std::string makeAuthHeader(const std::string& method, const std::string& timestamp,
                           const std::string& apiId, const std::string& apiSecret,
                           const std::string& realm, const std::string& apiPath,
                           const std::string& body)
{
    const std::string stringToSign =
        makeStringToSign(method, timestamp, apiId, realm, apiPath, body);

    std::vector<std::uint8_t> key;
    const std::int32_t decoded = strings::hexDecode(apiSecret, &key);
    // The key is the secret itself: wiped before it goes back to the heap.
    const SecureBuffer keyGuard(key.data(), key.size());
    secureZero(key.data(), key.size());
    if (decoded != 0) throw Exception(kAuthHeaderContext, "Cannot convert Hex to bytes");

    std::vector<std::uint8_t> mac;
    if (crypto::hmac(crypto::DIGEST_SHA256, keyGuard.data(),
                     static_cast<std::int32_t>(keyGuard.size()), stringToSign.data(),
                     stringToSign.size(), &mac) != 0)
        throw Exception(kAuthHeaderContext, "Cannot run digest SHA256 on payload");

    std::string macText;
    if (crypto::base64Encode(mac, &macText) != 0)
        throw Exception(kAuthHeaderContext, "Cannot base64 encode hmac");

    const std::string user = apiId + ":" + macText;
    std::string credentials;
    if (crypto::base64Encode(reinterpret_cast<const std::uint8_t*>(user.data()),
                             static_cast<std::int32_t>(user.size()), &credentials) != 0)
        throw Exception(kAuthHeaderContext, "Cannot base64 encode api_id + hmac");
    return "Basic " + credentials;
}

std::string parseRealm(const std::string& host)
{
    if (host.empty()) throw Exception("parseRealm", "Parsing host: \"" + host + "\" is empty");
    const std::vector<std::string> pieces = strings::split(host, '/');
    if (pieces.size() >= 3 && host.back() == '/') return pieces[pieces.size() - 2];
    if (pieces.size() >= 2) return pieces.back();
    throw Exception("parseRealm", "Error looking up realm inside host: \"" + host + "\"");
}

std::string makeUserAgent()
{
    std::string address;
    std::string mac;
    const std::int32_t found = sysinfo::GetLocalNetworkAddress(&address, &mac);
    if (found != 0) {
        const std::int32_t code = found == err::QV_ENOTFOUND ? err::QV_HTTP_CANNOT_CONNECT : found;
        throw Exception(code, "Authenticator makeUserAgent", "GetLocalIPAddress failed");
    }
    return concat(sysinfo::GetProductName(), " (", sysinfo::GetCachedOSVersion(), "; ",
                  sysinfo::GetLocalComputerName(), "; ", sysinfo::GetTimeZoneText(), "; ",
                  address, "; ", mac, ")");
}

std::string requestId()
{
    return generateUuid();
}

const std::string& processRequestId()
{
    static const std::string id = [] {
        std::string made = requestId();
        logging::trace("Setting X-Request-ID to ", made, " for this instance.");
        return made;
    }();
    return id;
}

void addCookieHeader(http::Request& request, const CookieList& cookies)
{
    std::string value;
    for (const auto& [name, text] : cookies) {
        if (!value.empty()) value += "; ";
        value += name + "=" + text;
    }
    request.addHeader("Cookie", value);
}

void parseSetCookies(const http::Headers& headers, CookieList* cookies)
{
    for (const auto& [name, value] : headers) {
        if (name != "Set-Cookie") continue;
        const std::string first = strings::split(value, ';').front();
        const std::vector<std::string> parts = strings::split(first, '=');
        if (parts.size() != 2) continue;
        cookies->emplace_back(strings::trim(parts[0]), strings::trim(parts[1]));
    }
}

void wipeStrings(nlohmann::json& value) noexcept
{
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        secureZero(text.data(), text.size());
    } else if (value.is_structured()) {
        for (nlohmann::json& element : value) wipeStrings(element);
    }
}

void redactSecrets(nlohmann::json& value)
{
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (redactedKeys().count(member.key()) != 0)
                member.value() = "[redacted]";
            else
                redactSecrets(member.value());
        }
    } else if (value.is_array()) {
        for (nlohmann::json& element : value) redactSecrets(element);
    }
}

std::string redactJsonForLog(const std::string& text)
{
    if (text.empty()) return {};
    try {
        nlohmann::json parsed = nlohmann::json::parse(text);
        redactSecrets(parsed);
        return parsed.dump();
    } catch (...) {
        return "<ERROR: INVALID JSON STRING>";
    }
}

std::string AuthenticatorImpl::apiPath(const std::string& endpointPath) const
{
    return makeApiPath(configuration_.version, endpointPath);
}

bool AuthenticatorImpl::versionFlag() const
{
    return !isVersionLessThan(configuration_.version, "v2");
}

http::Request AuthenticatorImpl::MakeRequest(const std::string& method,
                                             const std::string& apiPath, const QueryMap& query,
                                             const CookieList& cookies,
                                             const std::string& bodyText)
{
    QV_TRACE(logging::TRACE);
    const ConnectionStatus server = selectedServer();

    std::string url = server.host;
    if (!apiPath.empty() && apiPath.front() != '/') url += "/";
    url += apiPath;
    char separator = '?';
    for (const auto& [key, value] : query) {
        url += separator + key + "=" + value;
        separator = '&';
    }

    http::Request request(method, Url(url), configuration_.request_timeout);
    const std::string realm = parseRealm(server.host);

    std::string timestamp;
    if (getHttpDate(&timestamp) != 0) throw Exception("MakeRequest", "Error getting timestamp");

    request.addHeader("Authorization", makeAuthHeader(method, timestamp, server.apiId,
                                                      server.apiSecret, realm, apiPath, bodyText));
    request.addHeader("User-Agent", makeUserAgent());
    request.addHeader("Content-Type", "application/json");
    request.addHeader("Accept", "application/json");
    request.addHeader("X-QV-Ext-Date", timestamp);
    request.addHeader("X-Request-ID", processRequestId());
    addCookieHeader(request, cookies);

    if (!bodyText.empty()) request.body.assign(bodyText.begin(), bodyText.end());
    return request;
}

JsonResponse AuthenticatorImpl::jsonRequest(const std::string& endpointPath,
                                            const std::string& method,
                                            const nlohmann::json& body, bool statusOptional,
                                            const QueryMap& query, const CookieList& cookies)
{
    QV_TRACE(logging::DEBUG);
    const std::string path = apiPath(endpointPath);
    // The body text and the request's copy of it may carry a passcode: both are wiped when the
    // exchange is over.
    std::string bodyText = dumpBody(body);
    const WipeGuard wipeBodyText(bodyText);
    const std::shared_ptr<http::Client> client = clientFactory_();
    http::Request request = MakeRequest(method, path, query, cookies, bodyText);
    const WipeGuard wipeRequestBody(request.body);

    const bool logBodies = logging::currentLevel() >= logging::DEBUG;
    if (logBodies) {
        if (bodyText.empty())
            logging::debug(request);
        else
            logging::debug(request, ", content: '", redactJsonForLog(bodyText), "'");
    }

    JsonResponse answer = parseResponse(client->SendRequest(request));

    if (logBodies) {
        const std::string raw(answer.response.body.begin(), answer.response.body.end());
        logging::debug(request, ", response: '", redactJsonForLog(raw), "'");
    }

    if (statusOptional && !answer.json.contains("status")) return answer;

    const std::string status = memberText(answer.json, "status");
    const std::string message = memberText(answer.json, "message");
    const std::int32_t code =
        statusToResult(status, versionFlag(), message, answer.response.status);
    if (code != 0) {
        const std::string text = concat(method, " '", path, "': (rval=", code,
                                        ", http_code=", answer.response.status, ", status='",
                                        status, "', message='", message, "')");
        logging::error(text);
        throw Exception(code, "API_REQUEST", text);
    }
    return answer;
}

}  // namespace nc::idp_detail
