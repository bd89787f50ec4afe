// The request pipeline of the identity-server client: paths, the signed headers, the request id,
// cookies, the redacted log lines, and jsonRequest, which sends one request and checks its answer.
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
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
#include "runtime/request_cancel.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/strings.h"
#include "runtime/sysinfo.h"
#include "runtime/uuid.h"

namespace nc::idp_detail {
namespace {

constexpr const char* kAuthHeaderContext = "Authenticator makeAuthHeader";

// Body text as it is sent and signed: 4 blanks of indentation, non-ASCII characters as UTF-8,
// invalid UTF-8 refused by the JSON library (as dump(4, ' ', false, strict) writes it). The text
// grows in wiping memory, so that no step of its growth leaves a passcode behind.
SecureString dumpBody(const nlohmann::json& body)
{
    if (body.is_null()) return {};
    std::basic_ostringstream<char, std::char_traits<char>, WipingAllocator<char>> text;
    text << std::setw(4) << body;
    return std::move(text).str();
}

// The keys whose values never reach the log.
const std::unordered_set<std::string>& redactedKeys()
{
    static const std::unordered_set<std::string> keys{
        "password", "token", "otp", "key", "currentPassword", "newPassword",
        // A security key's assertion.
        "authenticatorData", "clientDataJSON", "signature", "userHandle", "rawId"};
    return keys;
}

// A WebAuthn credential (the assertion sent to be checked, or a credential the server allows) is
// an object whose "type" is "public-key"; its "id" is the key's credential id. Other objects keep
// their "id" (a factor's, for one).
bool isPublicKeyCredential(const nlohmann::json& object)
{
    const auto type = object.find("type");
    return type != object.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "public-key";
}

}  // namespace

std::string makeApiPath(const std::string& version, const std::string& endpointPath)
{
    return "/api/" + version + endpointPath;
}

std::string makeStringToSign(const std::string& method, const std::string& timestamp,
                             const std::string& apiId, const std::string& realm,
                             const std::string& apiPath, std::string_view body)
{
    const bool withBody = method == "POST" || method == "PUT";
    // One block of the final size and no temporaries: the caller wipes that one block, and the
    // body in it may carry a password.
    std::string text;
    text.reserve(method.size() + timestamp.size() + apiId.size() + realm.size() + apiPath.size() +
                 4 + (withBody ? body.size() + 1 : 0));
    text.append(method).append("\n").append(timestamp).append("\n").append(apiId).append("\n/");
    text.append(realm).append(apiPath);
    if (withBody) text.append("\n").append(body);
    return text;
}

std::string makeAuthHeader(const std::string& method, const std::string& timestamp,
                           const std::string& apiId, const std::string& apiSecret,
                           const std::string& realm, const std::string& apiPath,
                           std::string_view body)
{
    std::string stringToSign = makeStringToSign(method, timestamp, apiId, realm, apiPath, body);
    const WipeGuard wipeStringToSign(stringToSign);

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

// The walks below keep the values still to visit on a list of their own instead of the call
// stack, so that no depth of nesting can exhaust the stack.

void wipeStrings(nlohmann::json& value) noexcept
{
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json& current = *pending.back();
        pending.pop_back();
        if (current.is_string()) {
            std::string& text = current.get_ref<std::string&>();
            secureZero(text.data(), text.size());
        } else if (current.is_structured()) {
            for (nlohmann::json& element : current) pending.push_back(&element);
        }
    }
}

void redactSecrets(nlohmann::json& value)
{
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json& current = *pending.back();
        pending.pop_back();
        if (current.is_object()) {
            const bool credential = isPublicKeyCredential(current);
            for (auto member = current.begin(); member != current.end(); ++member) {
                if (redactedKeys().count(member.key()) != 0 ||
                    (credential && member.key() == "id")) {
                    // The secret's memory is released by the assignment: wiped first.
                    wipeStrings(member.value());
                    member.value() = "[redacted]";
                } else {
                    pending.push_back(&member.value());
                }
            }
        } else if (current.is_array()) {
            for (nlohmann::json& element : current) pending.push_back(&element);
        }
    }
}

namespace {

constexpr const char* kInvalidJsonForLog = "<ERROR: INVALID JSON STRING>";

// The compact text of `copy`, a value copied or parsed for the log, with its secrets redacted;
// the copy is wiped before it goes.
std::string redactedCopyForLog(nlohmann::json& copy)
{
    const JsonWipeGuard wipeCopy(copy);
    redactSecrets(copy);
    return copy.dump();
}

// A log line never fails its request: any error gives the invalid-JSON text.
std::string redactedForLog(const nlohmann::json& value)
{
    try {
        nlohmann::json copy = value;
        return redactedCopyForLog(copy);
    } catch (...) {
        return kInvalidJsonForLog;
    }
}

}  // namespace

std::string redactJsonForLog(std::string_view text)
{
    if (text.empty()) return {};
    if (nestsDeeperThan(text, kMaxJsonDepth)) return kInvalidJsonForLog;
    try {
        nlohmann::json parsed = nlohmann::json::parse(text);
        return redactedCopyForLog(parsed);
    } catch (...) {
        return kInvalidJsonForLog;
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
                                             std::string_view bodyText)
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
    // The body text may carry a passcode or a password: it lives in wiping memory, and the
    // request's copy of it is wiped when the exchange is over.
    const SecureString bodyText = dumpBody(body);
    const std::shared_ptr<http::Client> client = clientFactory_();
    http::Request request = MakeRequest(method, path, query, cookies, bodyText);
    const WipeGuard wipeRequestBody(request.body);
    // A caller that may give the request up (a second factor whose attempt can be replaced)
    // made its token current; the online probe that chose the server carries none.
    request.cancel = RequestCancel::current();

    const bool logBodies = logging::currentLevel() >= logging::DEBUG;
    if (logBodies) {
        if (bodyText.empty())
            logging::debug(request);
        else
            logging::debug(request, ", content: '", redactedForLog(body), "'");
    }

    JsonResponse answer = parseResponse(client->SendRequest(request));

    if (logBodies) {
        // The parsed answer is the body's JSON, except for a 401, whose body is not parsed.
        const std::vector<char>& raw = answer.response.body;
        logging::debug(request, ", response: '",
                       answer.response.status == 401
                           ? redactJsonForLog(std::string_view(raw.data(), raw.size()))
                           : redactedForLog(answer.json),
                       "'");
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
