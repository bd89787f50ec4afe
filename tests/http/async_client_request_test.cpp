// The asynchronous client's two conversions: the HTTP/1.1 message it sends for a request, and
// the response or exception it makes of how an exchange ended.
#include "http/async_client.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "http/exceptions.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using nc::Url;
using nc::http::Request;
using nc::http::impl::BeastRequest;
using nc::http::impl::BeastResponse;
using nc::http::impl::buildBeastRequest;
using nc::http::impl::Phase;
using nc::http::impl::toResponse;

std::vector<std::pair<std::string, std::string>> fieldsOf(const BeastRequest& message)
{
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : message)
        fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return fields;
}

Request request(const std::string& method, const std::string& url,
                std::vector<std::pair<std::string, std::string>> headers = {},
                const std::string& body = "")
{
    Request result(method, Url(url), 30);
    for (const auto& [name, value] : headers) result.addHeader(name, value);
    result.body.assign(body.begin(), body.end());
    return result;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

struct MessageCase {
    const char* name;
    const char* proxy;  // empty: direct
    Request request;
    std::string target;
    Fields fields;
    std::string body;
};

TEST(BuildBeastRequestTest, TargetFieldsAndBodyFollowTheRouteAndTheMethod)
{
    const std::vector<MessageCase> cases = {
        {"origin form, host without port", "",
         request("GET", "https://server:8443/api/users?x=1"),
         "/api/users?x=1",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}},
         ""},
        {"empty path", "", request("GET", "https://server"), "/",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}}, ""},
        {"the fragment is sent", "", request("GET", "https://server/a#b"), "/a#b",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}}, ""},
        {"caller fields replace defaults of any case and go last", "",
         request("GET", "http://server/a", {{"user-agent", "Mine"}, {"X-A", "1"}}), "/a",
         {{"Host", "server"}, {"user-agent", "Mine"}, {"X-A", "1"}}, ""},
        {"of repeated caller fields the last one wins, in its place", "",
         request("GET", "http://server/a", {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}}), "/a",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}, {"X-B", "2"}, {"x-a", "3"}}, ""},
        {"an empty value is sent", "", request("GET", "http://server/a", {{"Cookie", ""}}), "/a",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}, {"Cookie", ""}}, ""},
        {"POST with an empty body", "", request("POST", "https://server/p"), "/p",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}, {"Content-Length", "0"}}, ""},
        {"PUT with a body", "", request("PUT", "https://server/p", {}, "{}"), "/p",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}, {"Content-Length", "2"}}, "{}"},
        {"GET and HEAD send no body", "", request("GET", "https://server/g", {}, "ignored"), "/g",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}}, ""},
        {"HEAD", "", request("HEAD", "https://server/", {}, "ignored"), "/",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}}, ""},
        {"plain HTTP through a proxy: absolute form and proxy fields",
         "http://u:p@proxy:3128", request("GET", "http://user@server:81/a?q#f"),
         "http://user@server:81/a?q#f",
         {{"Host", "server"},
          {"User-Agent", "Quorvane"},
          {"Proxy-Connection", "close"},
          {"Proxy-Authorization", "Basic dTpw"}},
         ""},
        {"a proxy without user information sends no authorization", "proxy:3128",
         request("GET", "http://server/a"), "http://server/a",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}, {"Proxy-Connection", "close"}}, ""},
        {"the user information is encoded as written", "http://d%40x:p@proxy",
         request("GET", "http://server/a"), "http://server/a",
         {{"Host", "server"},
          {"User-Agent", "Quorvane"},
          {"Proxy-Connection", "close"},
          {"Proxy-Authorization", "Basic ZCU0MHg6cA=="}},
         ""},
        {"HTTPS through a proxy: origin form, the proxy fields go on CONNECT",
         "http://u:p@proxy:3128", request("GET", "https://server/a"), "/a",
         {{"Host", "server"}, {"User-Agent", "Quorvane"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Url> proxy;
        if (*c.proxy != '\0') proxy.emplace(c.proxy);
        const BeastRequest message = buildBeastRequest(proxy, c.request);
        EXPECT_EQ(message.target(), c.target);
        EXPECT_EQ(message.version(), 11);
        EXPECT_EQ(std::string(message.method_string()), c.request.method);
        EXPECT_EQ(fieldsOf(message), c.fields);
        EXPECT_EQ(std::string_view(message.body()), c.body);
    }
}

TEST(BuildBeastRequestTest, OnlyTheFourMethodsInUpperCaseAreSent)
{
    qvtest::StderrCapture capture;
    for (const char* method : {"DELETE", "get", "Post", "PATCH", ""}) {
        SCOPED_TRACE(method);
        try {
            buildBeastRequest(std::nullopt, request(method, "https://server/"));
            ADD_FAILURE() << "accepted";
        } catch (const nc::InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "http_request: Method should be one of GET, HEAD, POST or PUT");
            EXPECT_EQ(e.getCode(), 1024);
        }
    }
}

// The parser admits only these two schemes; a URL whose scheme was set by hand afterwards must
// not be sent as plain HTTP.
TEST(BuildBeastRequestTest, OnlyHttpAndHttpsSchemesAreSent)
{
    for (const char* scheme : {"ftp", "HTTPS", "Http", "file", "wss"}) {
        SCOPED_TRACE(scheme);
        Request refused = request("GET", "https://server/a");
        refused.url.scheme = scheme;
        for (const char* proxy : {"", "http://proxy:3128"}) {
            SCOPED_TRACE(*proxy == '\0' ? "direct" : proxy);
            std::optional<Url> route;
            if (*proxy != '\0') route.emplace(proxy);
            try {
                buildBeastRequest(route, refused);
                ADD_FAILURE() << "sent";
            } catch (const nc::InvalidArgument& e) {
                EXPECT_EQ(std::string(e.what()),
                          "HttpQuery: Only http or https schemes are supported");
                EXPECT_EQ(e.getCode(), 1024);
            }
        }
    }
    // No scheme means plain HTTP.
    Request bare = request("GET", "server/a");
    ASSERT_TRUE(bare.url.scheme.empty());
    EXPECT_EQ(buildBeastRequest(Url("http://proxy:3128"), bare).target(), bare.url.full);
}

TEST(BuildBeastRequestTest, FieldsThatWouldBreakTheHeaderBlockAreRefused)
{
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"X-A", "1\r\nInjected: yes"}, {"X-A", std::string("a\0b", 3)}, {"X-A", "line\n"},
        {"Bad Name", "1"},             {"", "1"},                       {"X:A", "1"},
    };
    for (const auto& [name, value] : refused) {
        SCOPED_TRACE(name + " = " + value);
        EXPECT_THROW(buildBeastRequest(std::nullopt,
                                       request("GET", "https://server/", {{name, value}})),
                     boost::system::system_error);
    }
}

// What toResponse raised for an exchange that ended with `error` in `phase`.
qvtest::Caught raisedBy(const boost::system::error_code& error, Phase phase)
{
    return qvtest::caught<nc::http::Exception>(
        [&] { toResponse(error, phase, BeastResponse()); });
}

TEST(ToResponseTest, EachPhaseRaisesItsExceptionForTimeOutsAndOtherErrors)
{
    using namespace nc::http;
    const boost::system::error_code timeout = boost::beast::error::timeout;
    const boost::system::error_code refused = boost::asio::error::connection_refused;
    struct Case {
        Phase phase;
        std::type_index onTimeout;
        std::type_index onError;
        std::int32_t timeoutCode;
        std::int32_t errorCode;
    };
    const std::vector<Case> cases = {
        {Phase::Init, typeid(Exception), typeid(Exception), 1137, 1137},
        {Phase::Setup, typeid(Exception), typeid(Exception), 1137, 1137},
        {static_cast<Phase>(10), typeid(Exception), typeid(Exception), 1137, 1137},
        {Phase::DnsResolve, typeid(NameResolutionTimeoutException),
         typeid(NameResolutionException), 1326, 1326},
        {Phase::Connect, typeid(TimeoutConnectException), typeid(CantConnectException), 1337,
         1327},
        {Phase::SslProxySend, typeid(CantConnectException), typeid(CantConnectException), 1327,
         1327},
        {Phase::SslProxyReceive, typeid(CantConnectException), typeid(CantConnectException), 1327,
         1327},
        {Phase::SslHandshake, typeid(SecurityException), typeid(SecurityException), 1336, 1336},
        {Phase::Send, typeid(TimeoutSendException), typeid(InvalidRequestException), 1337, 1329},
        {Phase::Receive, typeid(TimeoutRecvException), typeid(InvalidResponseException), 1337,
         1330},
    };
    qvtest::StderrCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(nc::http::impl::toString(c.phase));
        const qvtest::Caught onTimeout = raisedBy(timeout, c.phase);
        EXPECT_EQ(onTimeout.type, c.onTimeout);
        EXPECT_EQ(onTimeout.code, c.timeoutCode);
        EXPECT_EQ(onTimeout.message, "nc::http::Exception: " + nc::http::impl::toString(c.phase) +
                                         ": The socket was closed due to a timeout");
        const qvtest::Caught onError = raisedBy(refused, c.phase);
        EXPECT_EQ(onError.type, c.onError);
        EXPECT_EQ(onError.code, c.errorCode);
        EXPECT_EQ(onError.message, "nc::http::Exception: " + nc::http::impl::toString(c.phase) +
                                       ": " + refused.message());
    }
    // Every failure is logged once at ERROR with the same detail.
    EXPECT_NE(capture.text().find("HttpClientImpl::SendRequest: Error on Connect: " +
                                  refused.message()),
              std::string::npos);
}

TEST(ToResponseTest, TheResponseKeepsFieldsInOrderAndFillsAnEmptyReason)
{
    BeastResponse message;
    message.result(204);
    message.reason("");
    message.insert("Set-Cookie", "a=1");
    message.insert("Set-Cookie", "b=2");
    message.insert("x-lower", "v");
    message.body().assign("b\0dy", 4);
    nc::http::Response response = toResponse({}, Phase::Success, message);
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.reason, "No Content");
    EXPECT_EQ(response.headers,
              (nc::http::Headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"x-lower", "v"}}));
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), std::string("b\0dy", 4));

    message.result(299);
    EXPECT_EQ(toResponse({}, Phase::Success, message).reason, "<unknown-status>");
    message.result(404);
    message.reason("Gone Fishing");
    EXPECT_EQ(toResponse({}, Phase::Success, message).reason, "Gone Fishing");
}

TEST(PhaseTest, PhasesPrintTheirNames)
{
    const std::vector<std::string> names = {"Init",         "DnsResolve", "Setup",   "Connect",
                                            "SslProxySend", "SslProxyReceive", "SslHandshake",
                                            "Send",         "Receive",    "Success"};
    for (int value = 0; value < 10; ++value) {
        std::ostringstream text;
        text << static_cast<Phase>(value);
        EXPECT_EQ(text.str(), names[value]);
        EXPECT_EQ(nc::http::impl::toString(static_cast<Phase>(value)), names[value]);
    }
    EXPECT_EQ(nc::http::impl::toString(static_cast<Phase>(10)), "???");
    EXPECT_EQ(nc::http::impl::toString(static_cast<Phase>(-1)), "???");
}

}  // namespace
