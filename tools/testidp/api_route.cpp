/*
 * Turns an HTTP method, path and body into an ApiRoute. The path is cut into a version and an
 * endpoint path, the body is parsed as JSON, and then the method picks how the endpoint is found:
 * GET and PUT match a prefix and suffix around one free segment, while POST looks the path up in a
 * table, with /auth decided by the body's "type". Nothing here throws for a malformed request;
 * what matches no rule keeps the route's default endpoint, Unknown.
 */
#include "tools/testidp/api_route.h"

#include <map>

namespace qvtestidp {
namespace {

// The endpoint of a POST /auth by its "type".
const std::map<std::string, Endpoint>& authTypes()
{
    // Built once, on the first call, and returned by reference, so the iterators that
    // routeApiRequest takes from separate calls belong to the same map and may be compared.
    static const std::map<std::string, Endpoint> types = {
        {"call", Endpoint::DeliverPasscode},
        {"sms", Endpoint::DeliverPasscode},
        {"email", Endpoint::DeliverPasscode},
        {"push", Endpoint::DeliverPasscode},
        {"help_desk", Endpoint::DeliverPasscode},
        {"push_accept", Endpoint::PushRequest},
        {"push_accept_symbol", Endpoint::PushRequest},
        {"push_accept_biometric", Endpoint::PushRequest},
        {"email_link", Endpoint::PushRequest},
        {"sms_link", Endpoint::PushRequest},
        {"oath", Endpoint::ValidateOath},
        {"yubikey", Endpoint::ValidateYubikey},
        {"kba", Endpoint::ValidateKba},
        {"pin", Endpoint::ValidatePin},
    };
    return types;
}

// The POST endpoints other than /auth, by path.
const std::map<std::string, Endpoint>& postPaths()
{
    static const std::map<std::string, Endpoint> paths = {
        {"/otp/validate", Endpoint::ValidatePasscode},
        {"/oath", Endpoint::RetrieveSeed},
        {"/adaptauth", Endpoint::Adaptive},
        {"/fido/login/begin", Endpoint::FidoBegin},
        {"/fido/login/complete", Endpoint::FidoComplete},
        {"/hotpcounter", Endpoint::HotpCounter},
        {"/authenticated", Endpoint::Authenticated},
    };
    return paths;
}

// The one segment of `path` after `prefix` and before `suffix` ("/users/" u "/factors").
std::optional<std::string> segmentBetween(const std::string& path, const std::string& prefix,
                                          const std::string& suffix)
{
    // The size test refuses an empty segment and also a prefix and suffix that overlap:
    // "/users/factors" starts with "/users/" and ends with "/factors", but its 14 characters are
    // fewer than the 15 of both together, and the subtraction below would wrap around.
    if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) ||
        !path.ends_with(suffix))
        return std::nullopt;
    std::string segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // One segment only: "/users/a/b/factors" does not match.
    if (segment.find('/') != std::string::npos) return std::nullopt;
    return segment;
}

}  // namespace

ApiRoute routeApiRequest(const std::string& method, const std::string& apiPath,
                         const std::string& body)
{
    ApiRoute route;
    // "/api/" version "/" endpoint path
    const std::size_t versionEnd = apiPath.find('/', 5);
    // The search starts at 5, the length of "/api/", so "/api/v1/auth" gives the version "v1" and
    // the path "/auth", which keeps its leading slash. A path with no slash after the version
    // comes back as Unknown, with neither version nor body filled in.
    if (versionEnd == std::string::npos) return route;
    route.version = apiPath.substr(5, versionEnd - 5);
    const std::string path = apiPath.substr(versionEnd);
    if (!body.empty()) {
        // With exceptions turned off, a syntax error gives a discarded value, which is dropped
        // here so that a body that is present is one that was parsed.
        route.body = nlohmann::json::parse(body, nullptr, false);
        if (route.body->is_discarded()) route.body.reset();
    }

    if (method == "GET") {
        if (auto user = segmentBetween(path, "/users/", "/factors")) {
            route.endpoint = Endpoint::Factors;
            route.userSegment = *user;
        } else if (auto reference = segmentBetween(path, "/auth/link/", "")) {
            route.endpoint = Endpoint::LinkPoll;
            route.reference = *reference;
        } else if (auto pushReference = segmentBetween(path, "/auth/", "")) {
            route.endpoint = Endpoint::PushPoll;
            route.reference = *pushReference;
        }
    } else if (method == "PUT") {
        if (auto user = segmentBetween(path, "/users/", "/throttle")) {
            route.endpoint = Endpoint::ThrottleReset;
            route.userSegment = *user;
        }
    } else if (method == "POST") {
        if (path == "/auth") {
            const nlohmann::json* type = nullptr;
            if (route.body && route.body->is_object() && route.body->contains("type"))
                type = &route.body->at("type");
            // A body that is missing, not an object, or whose "type" is absent or not a string
            // takes the same way as an unlisted type: end(), and so unreadableAuth.
            const auto known = type != nullptr && type->is_string()
                                   ? authTypes().find(type->get<std::string>())
                                   : authTypes().end();
            if (known != authTypes().end())
                route.endpoint = known->second;
            else
                route.unreadableAuth = true;
        } else if (auto known = postPaths().find(path); known != postPaths().end()) {
            route.endpoint = known->second;
        }
    }
    return route;
}

}  // namespace qvtestidp
