// The test server over real loopback connections: what it records, how it formats each kind of
// answer, delays and closes, many connections at once, clients that misbehave, and shutdown while
// answers are pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_resources.h"
#include "tests/support/raw_client.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/testserver/test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using qvtest::RawClient;
using qvtestserver::Answer;
using qvtestserver::Framing;
using qvtestserver::HeaderList;
using qvtestserver::RecordedRequest;
using qvtestserver::TestServer;
using qvtestserver::TlsIdentity;
using Clock = std::chrono::steady_clock;

// Tests start servers inside the test process, script them with setAnswer or setHandler, send
// hand-written request bytes through a client, and compare the raw response text and the recorded
// requests with literal expectations. The transport tests run once in plain HTTP and once over
// TLS, chosen by a bool parameter that also picks the server built here; the formatting and
// recording tests use plain HTTP. Recorded requests pile up in a server until clear(), so a test
// that reuses one server clears it or counts the total. Where order or timing matters,
// waitForRequests marks the moment a request has arrived.
std::unique_ptr<TestServer> makeServer(bool tls)
{
    return tls ? std::make_unique<TestServer>(qvtest::tlsIdentityOf())
               : std::make_unique<TestServer>();
}

std::string get(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Bytes that are not all alike, so that a lost or repeated piece shows.
std::string patterned(std::size_t size)
{
    std::string unit;
    // The unit is 251 bytes long, a prime, so it doesn't line up with power-of-two blocks: losing
    // 4096 bytes shifts the pattern by 80 places and the comparison fails.
    for (int i = 0; i < 251; ++i) unit += static_cast<char>(i);
    std::string text;
    // The loop overshoots by at most 250 bytes before resize cuts the text. For 8388609 bytes it
    // appends 33421 units, 8388671 bytes, and drops the last 62.
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    text.resize(size);
    return text;
}

constexpr char kDefaultAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// --- Over plain HTTP and over TLS -------------------------------------------------------------

class TestServerTransportTest : public testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    // Wraps the free function of the same name so that the request travels over the transport
    // under test. The tests outside this fixture call the free function without the last argument.
    std::string exchange(const TestServer& server, const std::string& request) const
    {
        return qvtest::exchange(server.port(), request, tls());
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, TestServerTransportTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(TestServerTransportTest, RecordsEachRequestAsItCameAndAnswersWithTheDefault)
{
    struct Case {
        const char* name;
        std::string request;
        std::string method;
        std::string target;
        HeaderList headers;
        std::string body;
    };
    // The s suffix keeps the NUL inside the literals: "hello\0world"s has 11 bytes, matching its
    // Content-Length, whereas a plain literal would end at "hello" when converted to a string.
    const std::vector<Case> cases = {
        {"absolute-form target, repeated and empty fields in their order and case, binary body",
         "POST http://127.0.0.1:8443/api/v1/auth?x=1&y=%20 HTTP/1.1\r\n"
         "Host: other.example\r\nX-Mixed-CASE: a b\r\ncookie:\r\nX-Repeat: 1\r\n"
         "Accept: */*\r\nX-Repeat: 2\r\nContent-Length: 11\r\n\r\nhello\0world"s,
         "POST",
         "http://127.0.0.1:8443/api/v1/auth?x=1&y=%20",
         {{"Host", "other.example"},
          {"X-Mixed-CASE", "a b"},
          {"cookie", ""},
          {"X-Repeat", "1"},
          {"Accept", "*/*"},
          {"X-Repeat", "2"},
          {"Content-Length", "11"}},
         "hello\0world"s},
        {"origin-form target, HTTP/1.0 without Host",
         "DELETE /a/b?c HTTP/1.0\r\nUser-Agent: Quorvane/26\r\n\r\n",
         "DELETE",
         "/a/b?c",
         {{"User-Agent", "Quorvane/26"}},
         ""},
        {"chunked body, recorded without its framing",
         "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "PUT",
         "/up",
         {{"Transfer-Encoding", "chunked"}},
         "abcde"},
    };
    const auto server = makeServer(tls());
    // Counts connections beside the server. clear() forgets requests but doesn't restart the ids,
    // so the three cases expect 1, 2 and 3.
    std::uint64_t connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        // Taken before the request leaves, so the recorded time must fall between this reading and
        // the one made after the answer. Both sides have to use the same steady clock.
        const auto before = Clock::now();
        EXPECT_EQ(exchange(*server, c.request), kDefaultAnswer);
        ++connection;
        const std::vector<RecordedRequest> requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        const RecordedRequest& r = requests.front();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.headers, c.headers);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.connectionId, connection);
        EXPECT_GE(r.received, before);
        EXPECT_LE(r.received, Clock::now());
    }
}

TEST_P(TestServerTransportTest, SendsBodiesOfEightMebibytesAndOneByteMore)
{
    const auto server = makeServer(tls());
    for (const std::size_t size : {std::size_t{8388608}, std::size_t{8388609}}) {
        SCOPED_TRACE(size);
        Answer answer;
        answer.body = patterned(size);
        server->setAnswer(answer);
        const std::string response = exchange(*server, get("/big"));
        // Compares the header block up to the blank line. Should the blank line be missing, find
        // gives npos, substr returns the whole response and the comparison fails.
        EXPECT_EQ(response.substr(0, response.find("\r\n\r\n")),
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                      "\r\nConnection: close");
        // A plain boolean check, because EXPECT_EQ would print both eight-mebibyte strings on a
        // mismatch.
        EXPECT_TRUE(qvtest::bodyOf(response) == answer.body);
    }
}

TEST_P(TestServerTransportTest, DelayHoldsTheAnswerAfterTheRequestIsRecorded)
{
    const auto server = makeServer(tls());
    Answer answer;
    answer.delay = 400ms;
    answer.body = "late";
    server->setAnswer(answer);
    // The client is driven step by step here, since the test has to look at the server's record
    // between sending the request and reading the answer.
    RawClient client(server->port());
    ASSERT_TRUE(!tls() || client.startTls());
    // Started after the handshake, so that the time TLS takes doesn't count toward the 400 ms
    // compared below.
    const auto start = Clock::now();
    client.send(get("/slow"));
    ASSERT_TRUE(server->waitForRequests(1, 5s));
    // A receive time less than 400 ms after the start shows that the request was recorded before
    // the delay ran out, not when the answer was sent.
    EXPECT_LT(server->requests().front().received - start, 400ms);
    EXPECT_EQ(qvtest::bodyOf(client.receiveAll()), "late");
    EXPECT_GE(Clock::now() - start, 400ms);
}

TEST_P(TestServerTransportTest, ClosesWithoutAnswerAfterReadingTheRequestAndAnyDelay)
{
    const auto server = makeServer(tls());
    for (const auto delay : {0ms, 200ms}) {
        SCOPED_TRACE(delay.count());
        // Without this the second pass would find two requests and fail the size check below.
        server->clear();
        Answer answer;
        answer.closeWithoutAnswer = true;
        answer.delay = delay;
        server->setAnswer(answer);
        const auto start = Clock::now();
        EXPECT_EQ(exchange(*server, "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), "");
        // Just a lower bound, so handshake time included in the measurement does no harm. With a
        // delay of 0 ms it holds trivially, and that pass checks the empty response and the
        // record.
        EXPECT_GE(Clock::now() - start, delay);
        ASSERT_EQ(server->requests().size(), 1u);
        EXPECT_EQ(server->requests().front().body, "abc");
    }
}

constexpr int kClients = 8;
constexpr auto kDelay = 1500ms;

TEST_P(TestServerTransportTest, ServesEightConnectionsAtOnce)
{
    const auto server = makeServer(tls());
    // Echoing the target gives every client a different expected body, so an answer sent to the
    // wrong connection shows up.
    server->setHandler([](const RecordedRequest& request) {
        Answer answer;
        answer.delay = kDelay;
        answer.body = request.target;
        return answer;
    });
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates, so no lock is needed. The elements are read after the joins.
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            // An exception leaving a thread function would terminate the whole test program. Its
            // text is stored as the body instead, and the comparison below then fails and shows
            // it.
            try {
                bodies[i] = qvtest::bodyOf(exchange(*server, get("/client/" + std::to_string(i))));
            } catch (const std::exception& e) {
                bodies[i] = e.what();
            }
        });
    for (std::thread& client : clients) client.join();

    for (int i = 0; i < kClients; ++i) EXPECT_EQ(bodies[i], "/client/" + std::to_string(i));
    const std::vector<RecordedRequest> requests = server->requests();
    // Must stop the test on failure, because with no requests the iterators from minmax_element
    // couldn't be dereferenced.
    ASSERT_EQ(requests.size(), std::size_t{kClients});
    // One connection at a time would read each request a delay after the one before.
    const auto [first, last] = std::minmax_element(
        requests.begin(), requests.end(),
        [](const auto& a, const auto& b) { return a.received < b.received; });
    EXPECT_LT(last->received - first->received, kDelay);
    std::set<std::uint64_t> ids;
    for (const RecordedRequest& r : requests) ids.insert(r.connectionId);
    // Compared as a set because the clients connect in no fixed order. A duplicated id would leave
    // fewer than eight elements and fail as well.
    EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The limit is 8 * 1500 ms / 2 = 6 s, while serving the clients one after another would take
    // at least 12 s.
    EXPECT_LT(Clock::now() - start, kClients * kDelay / 2);
}

TEST_P(TestServerTransportTest, ClientsThatMisbehaveAreDroppedQuietly)
{
    // Created before the server so that output from its startup onward is captured too.
    qvtest::StderrCapture stderrCapture;
    const auto server = makeServer(tls());
    Answer large;
    large.body = patterned(8388609);
    server->setAnswer(large);
    {
        // This client and the next stay connected until the block ends, so the later ones are
        // served while both are still idle.
        RawClient silent(server->port());  // connects and sends nothing
        RawClient idleAfterHandshake(server->port());
        ASSERT_TRUE(!tls() || idleAfterHandshake.startTls());
        RawClient notHttp(server->port());
        ASSERT_TRUE(!tls() || notHttp.startTls());
        notHttp.send("\x16\x03\x01 this is not HTTP\r\n\r\n");
        EXPECT_EQ(notHttp.receiveAll(), "");
        // Leaves without reading the answer, without TLS close_notify.
        RawClient leaving(server->port());
        ASSERT_TRUE(!tls() || leaving.startTls());
        leaving.send(get("/gone"));
        // Waiting here keeps the client from leaving before its request is read, and fixes "/gone"
        // as the first record, which the checks at the end rely on.
        ASSERT_TRUE(server->waitForRequests(1, 5s));
    }
    {
        // Plain bytes to a TLS server, or a truncated TLS record to a plain one.
        RawClient wrongProtocol(server->port());
        // Four bytes are one short of the five-byte header of a TLS record.
        wrongProtocol.send(tls() ? get("/plain") : std::string("\x16\x03\x01\x02", 4));
    }
    server->setAnswer(Answer{});
    EXPECT_EQ(exchange(*server, get("/after")), kDefaultAnswer);
    const std::vector<RecordedRequest> requests = server->requests();
    // Of the connections opened above, the two that sent a complete request in the expected
    // protocol count; the others leave no record.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/gone");
    EXPECT_EQ(requests[1].target, "/after");
    EXPECT_EQ(stderrCapture.text(), "");
}

TEST_P(TestServerTransportTest, DestructionWithAnAnswerPendingReturnsPromptlyAndLeavesNothing)
{
    // This server and the identity exist before the baseline is taken, so what they hold isn't
    // mistaken for something the destroyed server left behind.
    TestServer other;
    const TlsIdentity identity = qvtest::tlsIdentityOf();
    const qvtest::ResourceBaseline baseline;
    {
        auto server =
            tls() ? std::make_unique<TestServer>(identity) : std::make_unique<TestServer>();
        // Copied because the port is still needed after the server is gone.
        const std::uint16_t port = server->port();
        Answer answer;
        // Far longer than the 2 s allowed for destruction, so the test can't pass by sitting out
        // the delay.
        answer.delay = 30s;
        server->setAnswer(answer);
        RawClient waiting(port);
        ASSERT_TRUE(!tls() || waiting.startTls());
        waiting.send(get("/never"));
        RawClient idle(port);
        // Makes sure the answer is really pending. Otherwise the server might be destroyed before
        // it had read the request.
        ASSERT_TRUE(server->waitForRequests(1, 5s));

        const auto start = Clock::now();
        server.reset();
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_EQ(waiting.receiveAll(), "");
        EXPECT_LT(Clock::now() - start, 5s);
        // A new connection must be refused, which shows that the listening socket is closed too.
        EXPECT_THROW(RawClient{port}, std::runtime_error);
    }
    EXPECT_EQ(baseline.leftBehind(), "");
    // Another server is not affected.
    EXPECT_EQ(qvtest::exchange(other.port(), get("/")), kDefaultAnswer);
}

// --- Answer formatting ------------------------------------------------------------------------

Answer withStatus(int status, std::optional<std::string> reason = std::nullopt)
{
    Answer answer;
    answer.status = status;
    // Absent and empty differ: without a reason 404 goes out as "Not Found", while an empty string
    // leaves the phrase blank even for a code that has a standard one.
    answer.reason = std::move(reason);
    return answer;
}

Answer withBody(std::string body, Framing framing, HeaderList headers = {})
{
    Answer answer;
    answer.body = std::move(body);
    answer.framing = framing;
    answer.headers = std::move(headers);
    return answer;
}

Answer rawAnswer(std::string bytes)
{
    Answer answer;
    answer.raw = std::move(bytes);
    return answer;
}

TEST(TestServerAnswerTest, SendsEachKindOfAnswerAsScripted)
{
    struct Case {
        const char* name;
        std::string method;
        Answer answer;
        std::string expected;
    };
    // With ten more digits the chunked case has 8202 bytes, which go out as a chunk of 8192 (2000
    // in hex), one of 10 (a in hex) and the closing zero chunk.
    const std::string chunkOfA(8192, 'a');
    // The expected texts fix the order: scripted fields first, then the framing field, then
    // Connection. A field already scripted isn't added again, even when its name is written in
    // lower case.
    const std::vector<Case> cases = {
        {"standard reason", "GET", withStatus(404),
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"empty reason, no framing field for 204", "GET", withStatus(204, ""),
         "HTTP/1.1 204 \r\nConnection: close\r\n\r\n"},
        {"reason of our own", "GET", withStatus(299, "Fine Anyway"),
         "HTTP/1.1 299 Fine Anyway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"no standard reason for the code", "GET", withStatus(299),
         "HTTP/1.1 299 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"repeated fields in order", "POST",
         withBody("{}", Framing::ContentLength,
                  {{"Set-Cookie", "a=1; Path=/"},
                   {"content-type", "application/json"},
                   {"Set-Cookie", "b=2"}}),
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\ncontent-type: application/json\r\n"
         "Set-Cookie: b=2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
        {"framing and connection fields of the script are not doubled", "GET",
         withBody("abc", Framing::ContentLength,
                  {{"content-length", "3"}, {"Connection", "keep-alive"}}),
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nConnection: keep-alive\r\n\r\nabc"},
        {"chunked", "GET", withBody(chunkOfA + "0123456789", Framing::Chunked),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2000\r\n" +
             chunkOfA + "\r\na\r\n0123456789\r\n0\r\n\r\n"},
        {"chunked, empty", "GET", withBody("", Framing::Chunked),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"},
        {"delimited by the end of the connection", "GET",
         withBody("until the end", Framing::CloseDelimited),
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"},
        {"HEAD: the fields for the body, no body", "HEAD",
         withBody("hello", Framing::ContentLength),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {"HEAD, chunked", "HEAD", withBody("hello", Framing::Chunked),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        {"raw bytes as they are", "GET",
         rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX: y\n\r\nshort"),
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX: y\n\r\nshort"},
    };
    TestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setAnswer(c.answer);
        EXPECT_EQ(qvtest::exchange(server.port(), c.method + " / HTTP/1.1\r\n\r\n"), c.expected);
    }
}

TEST(TestServerAnswerTest, HandlerCanBeChangedAnyTimeAndItsExceptionsBecome500)
{
    TestServer server;
    // The lookup uses lower case while the request sends "X-Echo", so this also checks that
    // header() ignores case.
    server.setHandler([](const RecordedRequest& request) {
        Answer answer;
        answer.body = request.method + " " + request.target + " " +
                      request.header("x-echo").value_or("(none)");
        return answer;
    });
    EXPECT_EQ(qvtest::bodyOf(qvtest::exchange(
                  server.port(), "GET /e HTTP/1.1\r\nX-Echo: back\r\n\r\n")),
              "GET /e back");
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void. The exception's text becomes the 14-byte body of the 500 answer.
    server.setHandler([](const RecordedRequest&) -> Answer {
        throw std::runtime_error("handler failed");
    });
    EXPECT_EQ(qvtest::exchange(server.port(), get("/")),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n"
              "Connection: close\r\n\r\nhandler failed");
    // An empty handler brings back the default answer.
    server.setHandler({});
    EXPECT_EQ(qvtest::exchange(server.port(), get("/")), kDefaultAnswer);
    // The request whose handler threw is recorded like the other two.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(TestServerRecordingTest, WaitsForRequestsAndForgetsThemOnClear)
{
    TestServer server;
    EXPECT_FALSE(server.waitForRequests(1, 50ms));
    // Sent from a second thread so that the wait below can begin before the request arrives.
    std::thread client([&] { qvtest::exchange(server.port(), get("/one")); });
    EXPECT_TRUE(server.waitForRequests(1, 5s));
    client.join();
    server.clear();
    EXPECT_TRUE(server.requests().empty());
    // The request forgotten by clear() no longer counts toward the wait, so this times out as it
    // did at the start.
    EXPECT_FALSE(server.waitForRequests(1, 50ms));
}

// --- TLS identity -----------------------------------------------------------------------------

TEST(TestServerTlsTest, PresentsTheLeafAloneOrWithItsChain)
{
    const auto& pki = qvtest::TestPki::shared();
    struct Case {
        const char* name;
        TlsIdentity identity;
        int certificates;
    };
    // The third member of an identity holds the chain. The expected count is the leaf plus the
    // certificates in it, so adding the CA gives 2.
    const std::vector<Case> cases = {
        {"leaf alone", qvtest::tlsIdentityOf(), 1},
        {"leaf and chain from PEM texts", {pki.server().pem, pki.server().keyPem, pki.ca().pem}, 2},
        {"leaf and chain from files",
         TlsIdentity::fromFiles(pki.server().certPath, pki.server().keyPath, pki.ca().certPath), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.identity);
        RawClient client(server.port());
        ASSERT_TRUE(client.startTls(pki.ca().certPath));
        EXPECT_EQ(client.peerCertificateCount(), c.certificates);
        client.send(get("/"));
        EXPECT_EQ(client.receiveAll(), kDefaultAnswer);
    }
}

TEST(TestServerTlsTest, RefusesAnIdentityItCannotUse)
{
    const auto& pki = qvtest::TestPki::shared();
    const std::vector<std::pair<const char*, TlsIdentity>> cases = {
        {"key of another certificate", {pki.server().pem, pki.ca().keyPem, {}}},
        {"no certificate", {"", pki.server().keyPem, {}}},
        {"key that is not PEM", {pki.server().pem, "not a key", {}}},
    };
    for (const auto& [name, identity] : cases) {
        SCOPED_TRACE(name);
        // The constructor itself must throw, not the first handshake. The braces matter: with
        // parentheses the statement would declare a default-constructed server named identity, and
        // nothing would be tested.
        EXPECT_THROW(TestServer{identity}, std::runtime_error);
    }
    // Here the error comes from loading the files, before any server is built; the key path is
    // valid, so the missing certificate is the cause.
    EXPECT_THROW(TlsIdentity::fromFiles(pki.folder() + "/missing.pem", pki.server().keyPath),
                 std::runtime_error);
}

}  // namespace
