// The asynchronous client against the loopback test server and the test proxy: what goes on the
// wire, what comes back, the limits and deadlines of an exchange, proxies and tunnels, and the
// certificate checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client_factory.h"
#include "http/exceptions.h"
#include "runtime/log.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/process_resources.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testserver/test_server.h"

namespace {

using nc::http::Request;
using nc::http::Response;
using qvtest::Caught;
using qvtestserver::Answer;
using qvtestserver::Framing;
using qvtestserver::HeaderList;
using qvtestserver::TestServer;

using Clock = std::chrono::steady_clock;

const qvtest::TestPki& pki()
{
    return qvtest::TestPki::shared();
}

qvtestserver::TlsIdentity identity(const qvtest::TestCertificate& certificate)
{
    return qvtest::tlsIdentityOf(certificate);
}

std::string text(const std::vector<char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Tests reach the client through send or raisedBy, which build a new client for each request, so
// no connection or setting carries over from one to the next. Servers and proxies are locals of
// the test body and are therefore destroyed before TearDown compares threads and sockets with the
// baseline.
class AsyncClientLoopbackTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        pki();  // made once per program, before the resources are counted
        { TestServer warmUp; }  // starts what a sanitizer runs beside the first thread
        SimulatedMachineTest::SetUp();
        // Taken last, so that whatever the base class opened counts as already there. For the same
        // reason TearDown compares before the base class cleans up.
        baseline_.emplace();
    }
    void TearDown() override
    {
        // Every server, proxy and client of the test is gone, with its threads and sockets.
        EXPECT_EQ(baseline_->leftBehind(), "");
        SimulatedMachineTest::TearDown();
    }

    static std::string url(const TestServer& server, const std::string& path,
                           const char* host = "127.0.0.1", const char* scheme = "https")
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(server.port()) + path;
    }

    // The client trusts the test CA unless told otherwise.
    static Response send(const Request& request, const std::string& proxy = "",
                         const std::string& bypass = "", bool allowSelfSigned = false,
                         std::optional<std::string> caPath = std::nullopt)
    {
        // An explicit caPath wins. Otherwise the test CA is handed over, except when self-signed
        // certificates are allowed: then acceptance has to come from that switch and not from the
        // test CA.
        const auto client = nc::http::createClient(
            proxy, bypass, allowSelfSigned, std::nullopt,
            caPath ? *caPath : (allowSelfSigned ? "" : pki().ca().certPath));
        return client->SendRequest(request);
    }

    template <typename... Args>
    static Caught raisedBy(const Request& request, Args&&... args)
    {
        // The response is dropped; only what was thrown is returned. If nothing was thrown the
        // type is typeid(void), which the certificate test uses to recognise success.
        return qvtest::caught<nc::http::Exception>(
            [&] { send(request, std::forward<Args>(args)...); });
    }

    static Request get(const std::string& url, std::int32_t timeout = 10)
    {
        return Request("GET", nc::Url(url), timeout);
    }

private:
    std::optional<qvtest::ResourceBaseline> baseline_;
};

TEST_F(AsyncClientLoopbackTest, TheRequestGoesOutAsBuiltAndTheResponseComesBackWhole)
{
    TestServer server(identity(pki().server()));
    Answer answer;
    answer.status = 201;
    // Two fields of the same name must arrive as two entries in their order, neither merged nor
    // overwritten.
    answer.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "INGRESSCOOKIE=n1; Path=/"},
                      {"X-Other", "v"}};
    answer.body = "{\"status\":\"success\"}";
    server.setAnswer(answer);

    Request post("POST", nc::Url(url(server, "/api/users?x=1")), 10);
    // A user agent set by the caller replaces the default one whatever its case, and goes out as
    // it was spelled. The empty Cookie checks that a field without a value is still sent.
    post.addHeader("user-agent", "Mine");
    post.addHeader("Cookie", "");
    post.body = {'{', '}'};
    const Response response = send(post);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.reason, "Created");
    EXPECT_EQ(text(response.body), answer.body);
    // At least three, since the server adds fields of its own, such as the length of the body.
    ASSERT_GE(response.headers.size(), 3u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>("Set-Cookie", "a=1")));
    EXPECT_EQ(response.headers[1].second, "INGRESSCOOKIE=n1; Path=/");
    EXPECT_EQ(response.headers[2].first, "X-Other");

    // A POST without a body must still say Content-Length: 0, while a body put on a GET is left
    // out together with its length.
    Request emptyPost("POST", nc::Url(url(server, "/p")), 10);
    send(emptyPost);
    Request getWithBody = get(url(server, "/g"));
    getWithBody.body = {'x'};
    send(getWithBody);

    const auto requests = server.requests();
    // Three sends and three requests: none was repeated. The server records them in order, so the
    // indexes below follow the order of the sends.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/users?x=1");
    // The whole list is compared, so an extra field would fail the test too. Host carries no port
    // although the server listens on one of its own choosing.
    EXPECT_EQ(requests[0].headers, (HeaderList{{"Host", "127.0.0.1"},
                                               {"user-agent", "Mine"},
                                               {"Cookie", ""},
                                               {"Content-Length", "2"}}));
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
    EXPECT_EQ(requests[2].headers,
              (HeaderList{{"Host", "127.0.0.1"}, {"User-Agent", "Quorvane"}}));
    EXPECT_EQ(requests[2].body, "");
}

TEST_F(AsyncClientLoopbackTest, EmptyReasonPhrasesAreFilledFromTheStandardTable)
{
    TestServer server(identity(pki().server()));
    // 299 has no entry in the table and gets the placeholder; the status itself is still passed on
    // unchanged.
    const std::vector<std::pair<int, std::string>> cases = {
        {204, "No Content"}, {299, "<unknown-status>"}, {404, "Not Found"}, {500,
                                                                             "Internal Server Error"}};
    for (const auto& [status, reason] : cases) {
        SCOPED_TRACE(status);
        Answer answer;
        answer.status = status;
        answer.reason = "";
        server.setAnswer(answer);
        const Response response = send(get(url(server, "/")));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.reason, reason);
    }
}

TEST_F(AsyncClientLoopbackTest, BodiesUpToEightMebibytesArriveInEveryFraming)
{
    TestServer server(identity(pki().server()));
    qvtest::StderrCapture capture;
    // Megabytes over TLS take long under ThreadSanitizer on a busy machine; the time-out only
    // bounds a hang here.
    constexpr int kBigBodySeconds = 120;
    // Only Content-Length tells the size in advance. With chunks, or a body that ends with the
    // connection, the client finds out as the bytes arrive, so the limit has to hold in both
    // situations.
    for (const Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::CloseDelimited}) {
        SCOPED_TRACE(static_cast<int>(framing));
        Answer answer;
        answer.framing = framing;
        answer.body = std::string(8388608, 'a');
        // The last byte differs from the rest, so a body that has the right size but lost its end
        // would be noticed.
        answer.body.back() = 'z';
        server.setAnswer(answer);
        const Response response = send(get(url(server, "/big"), kBigBodySeconds));
        EXPECT_EQ(response.body.size(), 8388608u);
        EXPECT_EQ(response.body.back(), 'z');

        // One byte more, 8388609, is refused: the limit of 8 * 1024 * 1024 = 8388608 is itself
        // still allowed.
        answer.body.push_back('!');
        server.setAnswer(answer);
        const Caught tooBig = raisedBy(get(url(server, "/big"), kBigBodySeconds));

        EXPECT_EQ(tooBig.type, typeid(nc::http::InvalidResponseException));
        EXPECT_EQ(tooBig.code, 1330);
        EXPECT_EQ(tooBig.message, "nc::http::Exception: Receive: body limit exceeded");
    }
}

TEST_F(AsyncClientLoopbackTest, HeadCompletesWithoutWaitingForTheAnnouncedBody)
{
    TestServer server(identity(pki().server()));
    Answer answer;
    answer.body = std::string(1000, 'x');  // announced by Content-Length, not sent for HEAD
    server.setAnswer(answer);
    // A client that waited for the 1000 announced bytes would sit until its 10 s deadline and
    // raise, so getting a response at all is the main check here.
    const Response response = send(Request("HEAD", nc::Url(url(server, "/r/")), 10));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(AsyncClientLoopbackTest, TheDeadlineEndsASlowAnswerAndAFinishedExchangeIgnoresIt)
{
    nc::logging::exchangeLevel(nc::logging::TRACE);
    TestServer server(identity(pki().server()));
    qvtest::StderrCapture capture;

    // The deadline ends the wait after 1 s on a quiet machine; an exchange that ignored it would
    // wait for the answer, a minute later (the server's destruction cancels that wait). The bound
    // lies between the two, with room for a loaded machine.
    Answer slow;
    slow.delay = std::chrono::seconds(60);
    server.setAnswer(slow);
    const auto start = Clock::now();
    const Caught late = raisedBy(get(url(server, "/slow"), 1));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(late.type, typeid(nc::http::TimeoutRecvException));
    EXPECT_EQ(late.code, 1337);
    EXPECT_EQ(late.message, "nc::http::Exception: Receive: The socket was closed due to a timeout");
    // The lower bound shows that the request did wait and did not fail at once for another reason;
    // it leaves 100 ms of tolerance below the 1 s deadline.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(20));

    // A quick answer under a long deadline returns at once: the deadline's wait is cancelled, not
    // sat out, and nothing is reported twice.
    server.setAnswer(Answer());
    // Drops what the timed-out exchange logged, so that the search for "Exiting due to" below sees
    // the quick exchange alone.
    capture.clear();
    const auto quickStart = Clock::now();
    EXPECT_EQ(send(get(url(server, "/quick"), 30)).status, 200);
    EXPECT_LT(Clock::now() - quickStart, std::chrono::seconds(10));
    const std::string log = capture.text();
    EXPECT_NE(log.find("Success - Normal response: 200 OK"), std::string::npos);
    EXPECT_EQ(log.find("Exiting due to"), std::string::npos);
}

TEST_F(AsyncClientLoopbackTest, AConnectionClosedWithoutAnAnswerIsAnInvalidResponse)
{
    TestServer server(identity(pki().server()));
    Answer close;
    close.closeWithoutAnswer = true;
    server.setAnswer(close);
    qvtest::StderrCapture capture;
    const Caught raised = raisedBy(get(url(server, "/")));
    EXPECT_EQ(raised.type, typeid(nc::http::InvalidResponseException));
    EXPECT_EQ(raised.code, 1330);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix. The words after the step are left open.
    EXPECT_EQ(raised.message.rfind("nc::http::Exception: Receive: ", 0), 0u) << raised.message;
}

TEST_F(AsyncClientLoopbackTest, HttpsGoesThroughAConnectTunnelWithTheProxyCredentials)
{
    TestServer server(identity(pki().server()));
    qvtest::ConnectProxy proxy;
    proxy.requireCredentials("u", "p");
    const std::string proxyUrl = "http://u:p@127.0.0.1:" + std::to_string(proxy.port());
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());

    EXPECT_EQ(send(get(url(server, "/through")), proxyUrl).status, 200);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, "CONNECT " + authority + " HTTP/1.1");
    // dTpw is the Base64 form of u:p. Here Host includes the port, because it names the end of the
    // tunnel; inside the tunnel the server sees Host without it.
    EXPECT_EQ(seen[0].headers, (HeaderList{{"Host", authority},
                                           {"Proxy-Connection", "close"},
                                           {"Proxy-Authorization", "Basic dTpw"}}));
    // The proxy's fields stay on the CONNECT request.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/through");
    EXPECT_EQ(requests[0].headers, (HeaderList{{"Host", "127.0.0.1"}, {"User-Agent", "Quorvane"}}));

    // A target without a port is tunnelled to port 443.
    proxy.clear();
    qvtest::StderrCapture capture;
    // The exchange is expected to fail; what counts is the CONNECT line the proxy recorded, with
    // the port derived from the https scheme.
    EXPECT_THROW(send(get("https://localhost/x"), proxyUrl), nc::http::CantConnectException);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].requestLine, "CONNECT localhost:443 HTTP/1.1");
    EXPECT_EQ(proxy.requests()[0].header("Host"), "localhost:443");
}

TEST_F(AsyncClientLoopbackTest, ATunnelTheProxyDoesNotOpenCannotConnect)
{
    TestServer server(identity(pki().server()));
    qvtest::ConnectProxy proxy;
    const std::string proxyUrl = "127.0.0.1:" + std::to_string(proxy.port());
    qvtest::StderrCapture capture;

    struct Case {
        const char* name;
        qvtest::ProxyFaults faults;
        std::string detail;  // the message after "nc::http::Exception: "; empty: any
    };
    // Only 200 opens a tunnel. 201 is a success status in general and is refused here all the
    // same.
    qvtest::ProxyFaults refused201;
    refused201.status = 201;
    qvtest::ProxyFaults badGateway;
    badGateway.status = 502;
    qvtest::ProxyFaults silent;
    silent.closeWithoutAnswer = true;
    qvtest::ProxyFaults overlong;
    overlong.overlongHeader = true;
    // The 1 s deadline, not the proxy's answer a minute later, ends the wait.
    qvtest::ProxyFaults slow;
    slow.delay = std::chrono::seconds(60);
    const std::vector<Case> cases = {
        {"201", refused201, "SslProxyReceive: Connection refused"},
        {"502", badGateway, "SslProxyReceive: Connection refused"},
        {"closed", silent, ""},
        {"header block too long", overlong, "SslProxyReceive: header limit exceeded"},
        {"deadline", slow, "SslProxyReceive: The socket was closed due to a timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.setFaults(c.faults);
        const Caught raised = raisedBy(get(url(server, "/x"), 1), proxyUrl);
        // Whatever goes wrong before the tunnel stands counts as a failure to connect, the
        // deadline included: it gives 1327 here, where a deadline on a direct connection gives
        // 1337.
        EXPECT_EQ(raised.type, typeid(nc::http::CantConnectException));
        EXPECT_EQ(raised.code, 1327);
        if (!c.detail.empty()) {
            EXPECT_EQ(raised.message, "nc::http::Exception: " + c.detail);
        }
    }

    // A proxy that wants credentials the client does not have.
    proxy.setFaults({});
    // The faults were cleared just before, so this refusal comes from the missing credentials
    // alone. The requirement stays in force for the last request, which therefore brings its own.
    proxy.requireCredentials("u", "p");
    const Caught unauthorized = raisedBy(get(url(server, "/x")), proxyUrl);
    EXPECT_EQ(unauthorized.code, 1327);
    EXPECT_EQ(unauthorized.message, "nc::http::Exception: SslProxyReceive: Connection refused");
    // Checked after all the failed attempts: nothing meant for the server was sent past a proxy
    // that had not opened the tunnel.
    EXPECT_TRUE(server.requests().empty());

    // Extra fields on a 200 answer do not matter.
    qvtest::ProxyFaults chatty;
    chatty.extraHeaders = {{"Via", "1.1 test"}, {"X-Proxy", "yes"}};
    proxy.setFaults(chatty);
    // The proxy address has no scheme here, so this also covers credentials placed directly before
    // a bare host and port.
    EXPECT_EQ(send(get(url(server, "/x")), "u:p@" + proxyUrl).status, 200);
}

TEST_F(AsyncClientLoopbackTest, PlainHttpThroughAProxySendsTheAbsoluteUrlAndNoConnect)
{
    // Made without an identity, the server speaks plain HTTP, which is why the URL below asks for
    // that scheme.
    TestServer server;
    qvtest::ConnectProxy proxy;
    const std::string target = url(server, "/plain?q=1", "127.0.0.1", "http");
    EXPECT_EQ(send(get(target), "http://u:p@127.0.0.1:" + std::to_string(proxy.port())).status,
              200);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, "GET " + target + " HTTP/1.1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The test proxy passes the request on as it came, so the server sees the absolute URL and the
    // proxy fields as well. In a tunnel they would have ended at the proxy.
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].headers, (HeaderList{{"Host", "127.0.0.1"},
                                               {"User-Agent", "Quorvane"},
                                               {"Proxy-Connection", "close"},
                                               {"Proxy-Authorization", "Basic dTpw"}}));
}

TEST_F(AsyncClientLoopbackTest, HostsOnTheBypassListGoDirect)
{
    TestServer server(identity(pki().server()));
    qvtest::ConnectProxy proxy;
    const std::string proxyUrl = "127.0.0.1:" + std::to_string(proxy.port());
    // Entries are separated by semicolons, a blank after one is ignored, and * stands for the rest
    // of the address. The next request shows that names match without regard to case.
    EXPECT_EQ(send(get(url(server, "/direct")), proxyUrl, "intranet; 127.0.0.*").status, 200);
    EXPECT_EQ(send(get(url(server, "/direct", "LOCALHOST")), proxyUrl, "localhost").status, 200);
    // Counts connections, not requests, so even one that was opened and left unused would show.
    EXPECT_EQ(proxy.connections(), 0u);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(AsyncClientLoopbackTest, ServerCertificatesMustChainToATrustedRootAndNameTheHost)
{
    qvtest::StderrCapture capture;
    struct Case {
        const char* name;
        // A reference is enough, because the certificates belong to the PKI shared by the whole
        // program and outlive this table.
        const qvtest::TestCertificate& certificate;
        const char* host;
        bool allowSelfSigned;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"trusted, by address", pki().server(), "127.0.0.1", false, true},
        {"trusted, by name", pki().server(), "localhost", false, true},
        {"a name-only certificate reached by address", pki().localhostOnly(), "127.0.0.1", false,
         false},
        {"a name-only certificate reached by name", pki().localhostOnly(), "localhost", false,
         true},
        {"issued to another name", pki().otherName(), "127.0.0.1", false, false},
        {"expired", pki().expired(), "127.0.0.1", false, false},
        {"self-signed", pki().selfSigned(), "127.0.0.1", false, false},
        {"unknown issuer", pki().unknownIssuer(), "127.0.0.1", false, false},
        // allow_self_signed forgives the issuer, and only the issuer.
        {"self-signed, allowed", pki().selfSigned(), "127.0.0.1", true, true},
        {"unknown issuer, allowed", pki().unknownIssuer(), "localhost", true, true},
        {"self-signed and expired, allowed", pki().selfSignedExpired(), "127.0.0.1", true, false},
        {"self-signed for another name, allowed", pki().selfSignedOtherName(), "127.0.0.1", true,
         false},
        {"expired, allowed", pki().expired(), "127.0.0.1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identity is given when the server is made, so each case needs its own server; its
        // record of requests also starts empty.
        TestServer server(identity(c.certificate));
        const Caught raised = raisedBy(get(url(server, "/", c.host)), "", "", c.allowSelfSigned);
        if (c.accepted) {
            EXPECT_EQ(raised.type, typeid(void)) << raised.message;
        } else {
            EXPECT_EQ(raised.type, typeid(nc::http::SecurityException));
            EXPECT_EQ(raised.code, 1336);
            EXPECT_EQ(raised.message.rfind("nc::http::Exception: SslHandshake: ", 0), 0u)
                << raised.message;
            // The refusal falls within the handshake, before the request is written, so a server
            // that was not accepted never learns the path or the headers.
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

}  // namespace
