// The WinINet client against loopback servers of the WinINet stand-in: the exchange itself, the
// mapping of WinINet errors to the nc::http exceptions, the certificate checks that
// allow_self_signed relaxes, and the raw header parsing.
#include "http/legacy_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "http/exceptions.h"
#include "http/url.h"
#include "platform/sim/machine.h"
#include "platform/sim/wininet.h"
#include "runtime/log.h"
#include "storage/configuration.h"
#include "tests/platform/wininet_client.h"
#include "tests/platform/wininet_server.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"

namespace {

using nc::http::Request;
using nc::http::Response;
using qvtest::Caught;
using qvtest::LoopbackServer;
using qvtest::ReceivedRequest;
using qvtest::rawHeaders;

// What a call raised of the nc::http family.
template <typename F>
Caught raisedBy(F&& call)
{
    return qvtest::caught<nc::http::Exception>(std::forward<F>(call));
}

const std::string kPrefix = "nc::http::Exception: ";

class LegacyClientTest : public qvtest::WinInetTest {
protected:
    void SetUp() override
    {
        WinInetTest::SetUp();
        previousLevel_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
    }
    void TearDown() override
    {
        nc::logging::exchangeLevel(previousLevel_);
        WinInetTest::TearDown();
    }

    static std::shared_ptr<nc::http::Client> client(bool allowSelfSigned = false)
    {
        nc::Configuration configuration;
        configuration.allow_self_signed = allowSelfSigned;
        return nc::http::createLegacyClient(configuration);
    }

    static Request get(const std::string& url, int timeout = 5)
    {
        return Request("GET", nc::Url(url), timeout);
    }

    static std::string local(const LoopbackServer& server, const std::string& path = "/")
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }

private:
    int previousLevel_ = 0;
};

// ---- Error mapping ------------------------------------------------------------------------------

TEST(WinInetErrorTest, EachErrorRaisesItsExceptionWithTheGivenText)
{
    struct Case {
        DWORD error;
        std::type_index type;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {12002, typeid(nc::http::TimeoutRecvException), 1337},
        {12007, typeid(nc::http::NameResolutionException), 1326},
        {12029, typeid(nc::http::CantConnectException), 1327},
        {12030, typeid(nc::http::FailedConnectException), 1328},
        {12031, typeid(nc::http::FailedConnectException), 1328},
        {12037, typeid(nc::http::InvalidCertDateException), 1335},
        {12038, typeid(nc::http::InvalidCNException), 1334},
        {12045, typeid(nc::http::InvalidCAException), 1333},
        {12055, typeid(nc::http::CertErrorException), 1336},
        {12056, typeid(nc::http::CertErrorException), 1336},
        {12057, typeid(nc::http::CertErrorException), 1336},
        {12152, typeid(nc::http::InvalidResponseException), 1330},
        {12154, typeid(nc::http::InvalidRequestException), 1329},
        {12157, typeid(nc::http::Exception), 1137},
        {12001, typeid(nc::http::Exception), 1137},
    };
    for (const Case& c : cases) {
        const Caught r = raisedBy([&] { nc::http::throwWinInetError(c.error, "step text"); });
        EXPECT_EQ(r.type, c.type) << c.error;
        EXPECT_EQ(r.code, c.code) << c.error;
        EXPECT_EQ(r.message, kPrefix + "step text") << c.error;
    }
}

TEST_F(LegacyClientTest, ConnectFailuresHaveTheirOwnTable)
{
    struct Case {
        DWORD error;
        std::type_index type;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {12002, typeid(nc::http::TimeoutConnectException), 1337},
        {12029, typeid(nc::http::CantConnectException), 1327},
        {12030, typeid(nc::http::FailedConnectException), 1328},
        {12031, typeid(nc::http::FailedConnectException), 1328},
        {12007, typeid(nc::http::CantConnectException), 1327},
    };
    const auto legacy = client();
    for (const Case& c : cases) {
        qvsim::injectFailure("InternetConnectA", c.error);
        const Caught r = raisedBy([&] { legacy->SendRequest(get("http://127.0.0.1:1/")); });
        EXPECT_EQ(r.type, c.type) << c.error;
        EXPECT_EQ(r.code, c.code) << c.error;
        EXPECT_EQ(r.message, kPrefix +
                                 "LegacyClientImpl::SendRequest Error while trying to connect. "
                                 "InternetConnectA()")
            << c.error;
    }
}

// Each step's failure raises with the step's text, closes what the request had opened, and
// leaves the client usable.
TEST_F(LegacyClientTest, FailingStepsRaiseWithTheirTextAndCloseTheirHandles)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, "body"));
    });
    struct Case {
        const char* function;
        DWORD error;
        int skip;
        std::type_index type;
        std::int32_t code;
        std::string text;
    };
    const std::string prefix = "LegacyClientImpl::SendRequest ";
    const std::vector<Case> cases = {
        {"InternetSetOptionW", 12009, 0, typeid(nc::http::Exception), 1137,
         prefix + "Error while setting connect Timeout"},
        {"InternetSetOptionW", 12009, 1, typeid(nc::http::Exception), 1137,
         prefix + "Error while setting receive Timeout"},
        {"HttpOpenRequestA", 12018, 0, typeid(nc::http::InvalidRequestException), 1329,
         prefix + "Error while opening request"},
        {"HttpSendRequestA", 12002, 0, typeid(nc::http::TimeoutRecvException), 1337,
         prefix + "  HttpSendRequestA failed!"},
        {"HttpSendRequestA", 12157, 0, typeid(nc::http::Exception), 1137,
         prefix + "  HttpSendRequestA failed!"},
        {"HttpQueryInfoA", 12002, 0, typeid(nc::http::TimeoutRecvException), 1337,
         prefix + "  getWinInetResponseInfo  Error retrieving: 19"},
        {"HttpQueryInfoA", 12150, 2, typeid(nc::http::Exception), 1137,
         prefix + "  getWinInetResponseInfo  Error retrieving: 21"},
        {"InternetQueryDataAvailable", 12002, 0, typeid(nc::http::TimeoutRecvException), 1337,
         prefix + "  getWinInetResponseContent Error retrieving content data!"},
        {"InternetReadFile", 12031, 0, typeid(nc::http::FailedConnectException), 1328,
         prefix + "  getWinInetResponseContent Error retrieving content data!"},
    };
    const auto legacy = client();
    for (const Case& c : cases) {
        qvsim::injectFailure(c.function, c.error, 1, c.skip);
        const Caught r = raisedBy([&] { legacy->SendRequest(get(local(server))); });
        EXPECT_EQ(r.type, c.type) << c.function << " " << c.error;
        EXPECT_EQ(r.code, c.code) << c.function << " " << c.error;
        EXPECT_EQ(r.message, kPrefix + c.text) << c.function << " " << c.error;
        EXPECT_EQ(qvsim::openWinInetHandles(), 1u) << c.function << " " << c.error;
        qvsim::clearFailure(c.function);
    }
    EXPECT_EQ(legacy->SendRequest(get(local(server))).status, 200);
}

TEST_F(LegacyClientTest, SessionThatCannotBeOpenedRaisesWithTheWindowsError)
{
    qvsim::injectFailure("InternetOpenA", 12004);
    const Caught r = raisedBy([] { client(); });
    EXPECT_EQ(r.type, std::type_index(typeid(nc::http::Exception)));
    EXPECT_EQ(r.code, 1137);
    EXPECT_EQ(r.message, kPrefix +
                             "LegacyClientImpl::LegacyClientImpl()   InternetOpenA failed, "
                             "GetLastError(): 12004");
}

TEST_F(LegacyClientTest, UrlThatWinInetCannotCrackIsInvalid)
{
    const auto legacy = client();
    EXPECT_THROW(legacy->SendRequest(get("server.example/a")), nc::InvalidUrl);
    const std::string longHost = "http://" + std::string(2048, 'h') + "/";
    EXPECT_THROW(legacy->SendRequest(get(longHost)), nc::InvalidUrl);
}

// ---- The exchange -------------------------------------------------------------------------------

TEST_F(LegacyClientTest, SendsTheCallersHeadersAndBodyAndReturnsTheWholeResponse)
{
    std::string body;
    for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + ",";
    LoopbackServer server([&](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("201 Made", {"X-A:  one", "X-A:two"}, body));
    });
    Request request("POST", nc::Url(local(server, "/api/v1/auth?x=%41")), 5);
    request.addHeader("Content-Type", "application/json");
    request.addHeader("X-Sig", "abc");
    const std::string sent = "{\"user\":\"a\"}";
    request.body.assign(sent.begin(), sent.end());

    const Response response = client()->SendRequest(request);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST /api/v1/auth?x=%41 HTTP/1.1");
    EXPECT_EQ(requests[0].header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[0].header("X-Sig"), std::vector<std::string>{"abc"});
    EXPECT_EQ(requests[0].body, sent);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.reason, "Made");
    EXPECT_EQ(response.headers, (nc::http::Headers{{"X-A", "one"},
                                                   {"X-A", "two"},
                                                   {"Content-Length", std::to_string(body.size())},
                                                   {"Connection", "close"}}));
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), body);
}

// Escapes in the path and query are not decoded: the request line carries them as the URL has
// them, so a "%2F", "%23" or "%3F" cannot become a path segment, a fragment or a query.
TEST_F(LegacyClientTest, ThePathGoesOutExactlyAsWritten)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, ""));
    });
    const auto legacy = client();
    for (const std::string path : {"/users/a%2F..%2F..%2Fx/factors", "/users/ab%23cd/factors",
                                   "/users/a%3Fb=c/factors?q=%26%3D", "/a%20b/%25/%41"}) {
        legacy->SendRequest(get(local(server, path)));
        EXPECT_EQ(server.requests().back().requestLine, "GET " + path + " HTTP/1.1");
    }
}

// The body limit is the asynchronous client's, with its failure: 8 MiB arrive in every framing,
// one byte more is refused.
TEST_F(LegacyClientTest, BodiesUpToEightMebibytesArriveAndOneByteMoreIsRefused)
{
    const auto contentLength = [](const std::string& body) {
        return qvtest::response("200 OK", {}, body);
    };
    const auto chunked = [](const std::string& body) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
               std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    const auto closeDelimited = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    };
    const std::vector<std::function<std::string(const std::string&)>> framings = {
        contentLength, chunked, closeDelimited};
    std::string body(8388608, 'a');
    body.back() = 'z';
    std::string answer;
    LoopbackServer server([&](const ReceivedRequest&) { return qvtest::send(answer); });
    const auto legacy = client();
    for (std::size_t framing = 0; framing < framings.size(); ++framing) {
        SCOPED_TRACE(framing);
        answer = framings[framing](body);
        const Response response = legacy->SendRequest(get(local(server), 30));
        EXPECT_EQ(response.body.size(), 8388608u);
        EXPECT_EQ(response.body.back(), 'z');

        answer = framings[framing](body + "!");
        const Caught tooBig = raisedBy([&] { legacy->SendRequest(get(local(server), 30)); });
        EXPECT_EQ(tooBig.type, std::type_index(typeid(nc::http::InvalidResponseException)));
        EXPECT_EQ(tooBig.code, 1330);
        EXPECT_EQ(tooBig.message, kPrefix + "Receive: body limit exceeded");
        EXPECT_EQ(qvsim::openWinInetHandles(), 1u);
    }
}

// Reading stops once the body is past the limit: a read failure set up beyond that point is
// never reached.
TEST_F(LegacyClientTest, AnOverLongBodyIsNotReadToItsEnd)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, std::string(64 << 20, 'a')));
    });
    const auto legacy = client();
    // 512 reads of 16384 bytes fill the 8 MiB, the 513th passes them; the 514th would fail.
    qvsim::injectFailure("InternetReadFile", ERROR_INTERNET_CONNECTION_RESET, 1, 513);
    const Caught tooBig = raisedBy([&] { legacy->SendRequest(get(local(server), 60)); });
    qvsim::clearFailure("InternetReadFile");
    EXPECT_EQ(tooBig.type, std::type_index(typeid(nc::http::InvalidResponseException)));
    EXPECT_EQ(tooBig.message, kPrefix + "Receive: body limit exceeded");
}

TEST_F(LegacyClientTest, GetWithoutHeadersSendsNeitherHeadersNorBody)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("404 Not Found", {}, ""));
    });
    Request request = get(local(server, "/x"));
    const Response response = client()->SendRequest(request);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(requests[0].headerLines,
              (std::vector<std::string>{"Host: " + host, "User-Agent: Quorvane"}));
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
}

// The request time-out, in seconds, becomes WinINet's receive time-out in milliseconds. The wait
// ends after 1 s on a quiet machine; without the request's time-out it would last WinINet's own
// receive time-out, 30 s. The bound lies between the two, with room for a loaded machine.
TEST_F(LegacyClientTest, SilentServerTimesOutAfterTheRequestTimeout)
{
    LoopbackServer server([](const ReceivedRequest&) { return qvtest::silent(); });
    const auto legacy = client();
    const auto start = std::chrono::steady_clock::now();
    const Caught r = raisedBy([&] { legacy->SendRequest(get(local(server), 1)); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.type, std::type_index(typeid(nc::http::TimeoutRecvException)));
    EXPECT_EQ(r.message, kPrefix + "LegacyClientImpl::SendRequest   HttpSendRequestA failed!");
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(LegacyClientTest, StatusCodeThatIsNoNumberEscapesUnmapped)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, ""));
    });
    const auto legacy = client();
    qvsim::queueWinInetStatusCodeText("abc");
    try {
        legacy->SendRequest(get(local(server)));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    qvsim::queueWinInetStatusCodeText("99999999999");
    try {
        legacy->SendRequest(get(local(server)));
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
    EXPECT_EQ(qvsim::openWinInetHandles(), 1u);
}

// ---- Certificates -------------------------------------------------------------------------------

TEST_F(LegacyClientTest, AllowSelfSignedForgivesOnlyAnUntrustedAuthority)
{
    const qvtest::TestPki& pki = qvtest::TestPki::shared();
    struct Case {
        const char* what;
        const qvtest::TestCertificate* certificate;
        bool allowSelfSigned;
        std::int32_t code;  // 0: the response comes back
    };
    const std::vector<Case> cases = {
        {"self-signed", &pki.selfSigned(), false, 1333},
        {"self-signed, allowed", &pki.selfSigned(), true, 0},
        {"expired, allowed", &pki.selfSignedExpired(), true, 1335},
        {"other name, allowed", &pki.selfSignedOtherName(), true, 1334},
    };
    for (const Case& c : cases) {
        LoopbackServer server(
            [](const ReceivedRequest&) {
                return qvtest::send(qvtest::response("200 OK", {}, "secret"));
            },
            c.certificate);
        const auto legacy = client(c.allowSelfSigned);
        const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
        if (c.code == 0) {
            const Response response = legacy->SendRequest(get(url));
            EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "secret")
                << c.what;
        } else {
            EXPECT_EQ(raisedBy([&] { legacy->SendRequest(get(url)); }).code, c.code) << c.what;
            EXPECT_TRUE(server.requests().empty()) << c.what;
        }
    }
}

TEST_F(LegacyClientTest, FailingSecurityOptionIsLoggedAndTheRequestGoesOn)
{
    struct Case {
        const char* function;
        int skip;
        std::string line;
    };
    const std::string rest =
        " failed, HTTP client could not be configured to allow insecure connections. Error "
        "code: 16114";
    const std::vector<Case> cases = {
        {"InternetQueryOptionW", 0, "InternetQueryOption" + rest},
        {"InternetSetOptionW", 2, "InternetSetOption" + rest},
    };
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, ""));
    });
    const auto legacy = client(true);
    for (const Case& c : cases) {
        qvsim::injectFailure(c.function, 12018, 1, c.skip);
        Response response;
        const auto lines =
            qvtest::logged([&] { response = legacy->SendRequest(get(local(server))); });
        EXPECT_EQ(response.status, 200) << c.function;
        // The line stands inside the request's trace, one level in.
        EXPECT_THAT(lines, ::testing::Contains(qvtest::LogLine{"ERROR", "    " + c.line}))
            << c.function;
    }
}

// ---- Proxy --------------------------------------------------------------------------------------

TEST_F(LegacyClientTest, ProxyPasswordIsNotLogged)
{
    nc::Configuration configuration;
    configuration.proxy_server = "http://user:secret@proxy.example:3128";
    configuration.proxy_bypass = "*.local";
    qvtest::StderrCapture capture;
    nc::http::createLegacyClient(configuration);
    const std::string log = capture.text();
    EXPECT_EQ(qvtest::logLineLevel(
                  log, "proxy_server=http://user:***@proxy.example:3128 proxy_bypass=*.local"),
              "DEBUG");
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// ---- Raw headers --------------------------------------------------------------------------------

TEST(ParseWinInetRawHeadersTest, SplitsLinesIntoPairs)
{
    using nc::http::Headers;
    struct Case {
        std::string raw;
        Headers headers;
    };
    const std::vector<Case> cases = {
        {rawHeaders({"HTTP/1.1 200 OK", "A:  x", "B:y", ""}), {{"A", "x"}, {"B", "y"}}},
        {rawHeaders({"HTTP/1.1 200 OK", "A:\tx ", "A: y  "}), {{"A", "\tx "}, {"A", "y  "}}},
        {rawHeaders({"HTTP/1.1 200 OK", "No colon", " Name :a:b", "Empty:", "Blank:   "}),
         {{" Name ", "a:b"}, {"Empty", ""}, {"Blank", ""}}},
        {rawHeaders({"HTTP/1.1 200 OK", "A: 1", "", "B: 2"}), {{"A", "1"}}},
        {std::string("A: last"), {{"A", "last"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nc::http::parseWinInetRawHeaders(c.raw), c.headers);
    }
}

}  // namespace
