// The test proxy over real loopback connections: CONNECT tunnels carrying TLS to the test server,
// credentials, targets beyond loopback refused, absolute-form requests forwarded as they came,
// each injected fault, many tunnels at once and shutdown with answers and tunnels pending.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/process_resources.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_pki.h"
#include "tools/testserver/test_server.h"

namespace {

using namespace std::chrono_literals;
using qvtest::ConnectProxy;
using qvtest::ProxyFaults;
using qvtest::ProxyRequest;
using qvtest::RawClient;
using qvtestserver::Answer;
using qvtestserver::HeaderList;
using qvtestserver::TestServer;
using Clock = std::chrono::steady_clock;

// No Content-Length here: after a 2xx answer to CONNECT, the bytes behind the blank line already
// belong to the tunnel.
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr char kServerAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nthrough";

// The whole text of a refusal, compared byte for byte. `fields` goes in unchanged between the
// status line and Content-Length, so each field in it must bring its own line end.
std::string refusal(const std::string& statusLine, const std::string& fields = "")
{
    return "HTTP/1.1 " + statusLine + "\r\n" + fields +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

const std::string kAuthenticate = "Proxy-Authenticate: Basic realm=\"qvtest\"\r\n";

// A loopback port nothing listens on.
std::uint16_t closedPort()
{
    // The port is read before the server is destroyed at the end of the function, so the caller
    // gets a number that was just given up.
    const auto server = std::make_unique<TestServer>();
    return server->port();
}

class ConnectProxyTest : public testing::Test {
protected:
    // authority_ is built from the server's port, so server_ has to stay declared before it.
    ConnectProxyTest()
        : server_({pki().server().pem, pki().server().keyPem, {}}),
          authority_("127.0.0.1:" + std::to_string(server_.port()))
    {
        Answer answer;
        answer.body = "through";
        server_.setAnswer(answer);
    }

    static const qvtest::TestPki& pki() { return qvtest::TestPki::shared(); }

    // A complete CONNECT head. `fields` must be empty or end in a line end, since the last "\r\n"
    // is the blank line that closes the head.
    static std::string connectRequest(const std::string& authority, const std::string& fields = "")
    {
        return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
               "\r\nProxy-Connection: Keep-Alive\r\n" + fields + "\r\n";
    }

    // Sends a CONNECT for `authority` and gives the proxy's answer head.
    std::string connect(RawClient& client, const std::string& authority,
                        const std::string& fields = "")
    {
        client.send(connectRequest(authority, fields));
        return client.receiveHead();
    }

    // A TLS exchange with the test server through an open tunnel.
    std::string exchangeThroughTunnel(RawClient& client)
    {
        // The handshake runs on the connection that carried the CONNECT, so call this only after
        // the proxy's 200 was read. A failed handshake returns a text that can't equal
        // kServerAnswer, and the caller's comparison then shows the cause.
        if (!client.startTls(pki().ca().certPath)) return "(handshake failed)";
        client.send("GET /inside HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n");
        return client.receiveAll();
    }

    // Destroyed in reverse order: the proxy goes first, while the server its tunnels lead to still
    // runs.
    TestServer server_;
    const std::string authority_;
    ConnectProxy proxy_;
};

TEST_F(ConnectProxyTest, TunnelCarriesTlsToTheTargetAndRecordsTheConnect)
{
    RawClient client(proxy_.port());
    ASSERT_EQ(connect(client, authority_), kEstablished);
    EXPECT_EQ(exchangeThroughTunnel(client), kServerAnswer);

    // Both ends are checked: the proxy saw the CONNECT alone, and the request sent inside TLS
    // shows up at the server only, with its own target.
    const std::vector<ProxyRequest> requests = proxy_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "CONNECT " + authority_ + " HTTP/1.1");
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, authority_);
    EXPECT_EQ(requests[0].headers,
              (HeaderList{{"Host", authority_}, {"Proxy-Connection", "Keep-Alive"}}));
    EXPECT_EQ(requests[0].connectionId, 1u);
    EXPECT_EQ(proxy_.connections(), 1u);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/inside");
}

TEST_F(ConnectProxyTest, ForwardsAbsoluteFormRequestsAsTheyCame)
{
    // A second server without the TLS identity, because a forwarded request travels in the clear.
    TestServer plain;
    Answer answer;
    answer.status = 201;
    // Two fields of one name must come back as two, in this order; a proxy that merged them would
    // fail the comparison below.
    answer.headers = {{"Set-Cookie", "s=1"}, {"Set-Cookie", "t=2"}};
    answer.body = "made";
    plain.setAnswer(answer);
    const std::string target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/x?y=1";
    const std::string request = "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nproxy-connection: Keep-Alive\r\n"
                                "Content-Length: 4\r\n\r\nbody";

    EXPECT_EQ(qvtest::exchange(proxy_.port(), request),
              "HTTP/1.1 201 Created\r\nSet-Cookie: s=1\r\nSet-Cookie: t=2\r\n"
              "Content-Length: 4\r\nConnection: close\r\n\r\nmade");

    // The lower-case "proxy-connection" is deliberate: the target must receive the field at all,
    // and in the case the client wrote it.
    const HeaderList fields = {
        {"Host", "127.0.0.1"}, {"proxy-connection", "Keep-Alive"}, {"Content-Length", "4"}};
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].method, "POST");
    // The target stays in absolute form, scheme and authority included, and isn't cut down to
    // "/x?y=1".
    EXPECT_EQ(plain.requests()[0].target, target);
    EXPECT_EQ(plain.requests()[0].headers, fields);
    EXPECT_EQ(plain.requests()[0].body, "body");
    ASSERT_EQ(proxy_.requests().size(), 1u);
    EXPECT_EQ(proxy_.requests()[0].requestLine, "POST " + target + " HTTP/1.1");
    EXPECT_EQ(proxy_.requests()[0].target, target);
    EXPECT_EQ(proxy_.requests()[0].headers, fields);
}

TEST_F(ConnectProxyTest, RequiresTheConfiguredCredentials)
{
    // The password has a colon of its own, so the joined text "alice:s3cret:x" holds two and must
    // still match as a whole.
    proxy_.requireCredentials("alice", "s3cret:x");
    // base64("alice:s3cret:x") and base64("alice:wrong")
    const std::string good = "YWxpY2U6czNjcmV0Ong=";
    const std::string wrong = "YWxpY2U6d3Jvbmc=";
    struct Case {
        const char* name;
        std::string fields;
        bool admitted;
    };
    // The right token is refused under another scheme and in the Authorization field, which is
    // meant for the target and not for the proxy. The last case shows that the field name and the
    // scheme are matched without regard to case.
    const std::vector<Case> cases = {
        {"none", "", false},
        {"wrong password", "Proxy-Authorization: Basic " + wrong + "\r\n", false},
        {"other scheme", "Proxy-Authorization: Bearer " + good + "\r\n", false},
        {"in Authorization", "Authorization: Basic " + good + "\r\n", false},
        {"right", "Proxy-Authorization: Basic " + good + "\r\n", true},
        {"scheme in lower case", "proxy-authorization: basic " + good + "\r\n", true},
    };
    // Each case is tried twice, as a CONNECT to server_ and as a plain request to this server,
    // since both kinds of request need the credentials.
    TestServer plain;
    const std::string url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/p";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawClient client(proxy_.port());
            const std::string answer = connect(client, authority_, c.fields);
            if (c.admitted) {
                EXPECT_EQ(answer, kEstablished);
                EXPECT_EQ(exchangeThroughTunnel(client), kServerAnswer);
            } else {
                EXPECT_EQ(answer, refusal("407 Proxy Authentication Required", kAuthenticate));
                // Nothing follows the refusal: the connection ends and no tunnel opens behind it.
                EXPECT_EQ(client.receiveAll(), "");
            }
        }
        const std::string forwarded =
            qvtest::exchange(proxy_.port(), "GET " + url + " HTTP/1.1\r\n" + c.fields + "\r\n");
        EXPECT_EQ(forwarded,
                  c.admitted ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                             : refusal("407 Proxy Authentication Required", kAuthenticate));
    }
    // Two of the six cases are admitted, and each sends one request to either server. A higher
    // count would mean that a refused request got through.
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(plain.requests().size(), 2u);
}

TEST_F(ConnectProxyTest, GoesNowhereButLoopback)
{
    const std::string closed = std::to_string(closedPort());
    struct Case {
        std::string request;
        std::string answer;
    };
    // The three answers tell the reasons apart: 403 for a host beyond loopback, 502 for a loopback
    // port that refuses, 400 for a request or target that can't be used. "127.0.0.1.example.com"
    // catches a check that compares only the start of the name. The 70000 characters of X-Long
    // exceed the 64 KiB (65536 bytes) allowed for a head. Of the 14 requests 12 are recorded,
    // among them the four with a readable head but an unusable target.
    const std::vector<Case> cases = {
        {connectRequest("example.com:443"), refusal("403 Forbidden")},
        {connectRequest("10.0.0.1:443"), refusal("403 Forbidden")},
        {connectRequest("127.0.0.1.example.com:443"), refusal("403 Forbidden")},
        {connectRequest("127.0.0.1"), refusal("400 Bad Request")},
        {connectRequest("127.0.0.1:http"), refusal("400 Bad Request")},
        {connectRequest("127.0.0.1:" + closed), refusal("502 Bad Gateway")},
        {connectRequest("[::1]:" + closed), refusal("502 Bad Gateway")},
        {"GET http://example.com/ HTTP/1.1\r\n\r\n", refusal("403 Forbidden")},
        {"GET http://192.168.1.1:" + closed + "/ HTTP/1.1\r\n\r\n", refusal("403 Forbidden")},
        {"GET https://127.0.0.1:" + closed + "/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET /origin-form HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://localhost:" + closed + "/ HTTP/1.1\r\n\r\n", refusal("502 Bad Gateway")},
        {"NOT HTTP\r\n\r\n", refusal("400 Bad Request")},
        {connectRequest(authority_, "X-Long: " + std::string(70000, 'x') + "\r\n"),
         refusal("400 Bad Request")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(qvtest::exchange(proxy_.port(), c.request), c.answer);
    }
    // Every request but the two that could not be read is recorded.
    EXPECT_EQ(proxy_.requests().size(), cases.size() - 2);

    // The counterpart to the refusals: "localhost" is accepted as a name and leads to the
    // listening server.
    RawClient client(proxy_.port());
    ASSERT_EQ(connect(client, "localhost:" + std::to_string(server_.port())), kEstablished);
    EXPECT_EQ(exchangeThroughTunnel(client), kServerAnswer);
}

ProxyFaults withStatus(int status)
{
    ProxyFaults faults;
    faults.status = status;
    return faults;
}

TEST_F(ConnectProxyTest, InjectsEachFaultIntoItsAnswerToConnect)
{
    ProxyFaults closing;
    closing.closeWithoutAnswer = true;
    ProxyFaults extra;
    // The empty value checks that a field without content is still written, as "X-Extra: " with
    // its space.
    extra.extraHeaders = {{"Via", "1.1 proxy"}, {"X-Extra", ""}};
    ProxyFaults overlong;
    overlong.overlongHeader = true;
    ProxyFaults statusWithExtra = withStatus(502);
    statusWithExtra.extraHeaders = {{"X-Why", "injected"}};
    struct Case {
        const char* name;
        ProxyFaults faults;
        std::string answer;  // the head the client receives
        bool tunnel;         // whether a tunnel follows the answer
    };
    // A status other than 200 opens no tunnel, even 201, which is a success too. The injected 407
    // brings its Proxy-Authenticate field although no credentials are configured here, and extra
    // fields stand before Content-Length in a refusal.
    const std::vector<Case> cases = {
        {"201 instead of 200", withStatus(201), "HTTP/1.1 201 Created\r\n\r\n", false},
        {"502", withStatus(502), refusal("502 Bad Gateway"), false},
        {"502 with a field", statusWithExtra, refusal("502 Bad Gateway", "X-Why: injected\r\n"),
         false},
        {"407", withStatus(407), refusal("407 Proxy Authentication Required", kAuthenticate),
         false},
        {"close without answer", closing, "", false},
        {"extra fields", extra,
         "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\nX-Extra: \r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults hold for requests not yet recorded, so they are set before this case's CONNECT is
        // sent. Each case replaces the whole set, and nothing carries over from the case before.
        proxy_.setFaults(c.faults);
        RawClient client(proxy_.port());
        EXPECT_EQ(connect(client, authority_), c.answer);
        if (c.tunnel)
            EXPECT_EQ(exchangeThroughTunnel(client), kServerAnswer);
        else
            EXPECT_EQ(client.receiveAll(), "");
    }

    // Kept out of the table because the filler isn't compared, only the status line and the size.
    // The tunnel must still work afterwards, so the client has to read the long head exactly to
    // its end.
    proxy_.setFaults(overlong);
    RawClient client(proxy_.port());
    const std::string head = connect(client, authority_);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 Connection established\r\n", 0), 0u);
    EXPECT_GT(head.size(), 8192u + 100u);
    EXPECT_EQ(exchangeThroughTunnel(client), kServerAnswer);
}

TEST_F(ConnectProxyTest, DelaysItsAnswerToConnect)
{
    ProxyFaults faults;
    faults.delay = 400ms;
    proxy_.setFaults(faults);
    RawClient client(proxy_.port());
    // Taken after the client is connected and before the CONNECT is sent, so the measured time
    // covers the whole delay. Only a lower bound is checked, as a busy machine may take longer.
    const auto start = Clock::now();
    EXPECT_EQ(connect(client, authority_), kEstablished);
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_EQ(exchangeThroughTunnel(client), kServerAnswer);
}

TEST_F(ConnectProxyTest, CarriesEightTunnelsAtOnce)
{
    // Each answer takes the server one second, so eight tunnels served one after another would
    // need at least 8 s. The limit below is 8 * 1 s / 2 = 4 s, which can only be met when they
    // overlap.
    constexpr int kClients = 8;
    Answer answer;
    answer.delay = 1s;
    answer.body = "through";
    server_.setAnswer(answer);
    // Sized before the threads start: each thread writes its own element, so no lock is needed,
    // and the texts are read after the joins.
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            // An exception that left the thread function would end the whole test program. Its
            // text is kept as the answer instead and fails the comparison after the joins.
            try {
                RawClient client(proxy_.port());
                answers[i] = connect(client, authority_);
                // When the tunnel isn't opened, the proxy's own answer stays in place and appears
                // in the failure message.
                if (answers[i] == kEstablished) answers[i] = exchangeThroughTunnel(client);
            } catch (const std::exception& e) {
                answers[i] = e.what();
            }
        });
    for (std::thread& client : clients) client.join();
    for (const std::string& received : answers) EXPECT_EQ(received, kServerAnswer);
    EXPECT_LT(Clock::now() - start, kClients * 1s / 2);
    EXPECT_EQ(proxy_.connections(), std::size_t{kClients});
    EXPECT_EQ(proxy_.requests().size(), std::size_t{kClients});
}

TEST_F(ConnectProxyTest, DestructionWithAnswersAndTunnelsPendingReturnsPromptlyAndLeavesNothing)
{
    // Taken before the inner proxy and its clients exist and compared after their scope has
    // closed, so what they leave counts and the fixture's own server and proxy don't.
    const qvtest::ResourceBaseline baseline;
    {
        auto proxy = std::make_unique<ConnectProxy>();
        const std::uint16_t port = proxy->port();
        ProxyFaults faults;
        // Far longer than the limits below, so a destructor that waited for the delay to run out
        // would fail the test.
        faults.delay = 30s;
        proxy->setFaults(faults);
        RawClient waiting(port);
        waiting.send(connectRequest(authority_));
        // The proxy takes the faults for a request when it records it.
        ASSERT_TRUE(proxy->waitForRequests(1, 5s));
        // The first request keeps its 30 s delay; this affects the second client only, which needs
        // a prompt answer to get its tunnel.
        proxy->setFaults({});
        RawClient tunnelled(port);
        ASSERT_EQ(connect(tunnelled, authority_), kEstablished);
        ASSERT_TRUE(tunnelled.startTls(pki().ca().certPath));

        const auto start = Clock::now();
        // At this point one connection is waiting to be answered and another is an open tunnel
        // with a finished handshake and no traffic.
        proxy.reset();
        EXPECT_LT(Clock::now() - start, 2s);
        // Both clients outlive the proxy and must see their connections end: the first without any
        // answer, the second without further data. A connection left open would hold up these
        // reads.
        EXPECT_EQ(waiting.receiveAll(), "");
        EXPECT_EQ(tunnelled.receiveAll(), "");
        EXPECT_LT(Clock::now() - start, 5s);
        // The listening socket must be gone as well, so a new connection to the old port fails.
        EXPECT_THROW(RawClient{port}, std::runtime_error);
    }
    EXPECT_EQ(baseline.leftBehind(), "");
}

}  // namespace
