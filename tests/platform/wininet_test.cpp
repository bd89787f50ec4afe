// The WinINet stand-in: URL cracking, handles and options, and whole exchanges with servers on
// loopback ports (plain HTTP and TLS 1.2 with certificates made for the test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/wininet.h"
#include "platform/wininet.h"
#include "tests/platform/wininet_client.h"
#include "tests/platform/wininet_server.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_pki.h"

namespace {

using qvtest::Call;
using qvtest::LoopbackServer;
using qvtest::Outcome;
using qvtest::ReceivedRequest;
using qvtest::rawHeaders;
using qvtest::TestCertificate;
using qvtest::TestPki;

using qvtest::WinInetTest;

// ---- InternetCrackUrlA ------------------------------------------------------------------------

struct CrackCase {
    const char* url;
    DWORD flags;
    DWORD error;  // 0: success with the values below
    // The defaults let the failing cases stop after the error, since the test returns before it
    // compares these.
    INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
    const char* host = "";
    INTERNET_PORT port = 0;
    const char* path = "";
};

// Taking the common fixture gives every URL a fresh simulated machine.
class CrackUrlTest : public WinInetTest, public ::testing::WithParamInterface<CrackCase> {};

// The client's call: a host-name and a URL-path buffer of 2048 bytes, nothing else.
TEST_P(CrackUrlTest, GivesSchemeHostPortAndPathWithTheQuery)
{
    const CrackCase& c = GetParam();
    char host[2048];
    char path[2048];
    // Zeroed, so the components not set below have a null pointer and length 0, which means they
    // are not asked for.
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof path;
    // Clears what an earlier call may have left, so the expected error must come from this one.
    SetLastError(0);
    const BOOL ok = InternetCrackUrlA(c.url, 0, c.flags, &parts);
    if (c.error != 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), c.error);
        return;
    }
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(parts.nScheme, c.scheme);
    // Built from the bare pointer, so this also depends on the terminator being written; the
    // length below must not count it.
    EXPECT_EQ(std::string(host), c.host);
    EXPECT_EQ(parts.dwHostNameLength, std::strlen(c.host));
    EXPECT_EQ(parts.nPort, c.port);
    // Built from the reported length, and the terminator right behind it is checked separately.
    EXPECT_EQ(std::string(path, parts.dwUrlPathLength), c.path);
    EXPECT_EQ(path[parts.dwUrlPathLength], '\0');
}

// The URLs cover default ports (443, and 80 even for "host:" with nothing after the colon), the
// highest port 65535 and the refused 65536. With ICU_ESCAPE "/a%20b%2Fc?q=%41" becomes "/a
// b/c?q=A"; without it "%20" stays. "%00", "%zz" and the cut "%4" stay as written even with the
// flag. User name and password are left out of the host, and an IPv6 host loses its brackets. A
// missing or unsupported scheme gives a different error from a malformed rest.
INSTANTIATE_TEST_SUITE_P(
    Urls, CrackUrlTest,
    ::testing::Values(
        CrackCase{"https://idp.example.com/api/v1/auth?a=1&b=2", ICU_ESCAPE, 0,
                  INTERNET_SCHEME_HTTPS, "idp.example.com", 443, "/api/v1/auth?a=1&b=2"},
        CrackCase{"http://host:8080", ICU_ESCAPE, 0, INTERNET_SCHEME_HTTP, "host", 8080, ""},
        CrackCase{"HTTP://host:/x", 0, 0, INTERNET_SCHEME_HTTP, "host", 80, "/x"},
        CrackCase{"https://h:65535/a%20b%2Fc?q=%41", ICU_ESCAPE, 0, INTERNET_SCHEME_HTTPS, "h",
                  65535, "/a b/c?q=A"},
        CrackCase{"https://h/a%20b", 0, 0, INTERNET_SCHEME_HTTPS, "h", 443, "/a%20b"},
        CrackCase{"http://h/%00%zz%4", ICU_ESCAPE, 0, INTERNET_SCHEME_HTTP, "h", 80, "/%00%zz%4"},
        CrackCase{"http://user:pw@[::1]:81/p#part", ICU_ESCAPE, 0, INTERNET_SCHEME_HTTP, "::1",
                  81, "/p#part"},
        CrackCase{"ftp://h/", 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        CrackCase{"no-scheme", 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        CrackCase{"://h/", 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        CrackCase{"http:/h/", 0, ERROR_INTERNET_INVALID_URL},
        CrackCase{"http://:80/", 0, ERROR_INTERNET_INVALID_URL},
        CrackCase{"http://h:65536/", 0, ERROR_INTERNET_INVALID_URL},
        CrackCase{"http://h:8a/", 0, ERROR_INTERNET_INVALID_URL},
        CrackCase{"http://[::1/", 0, ERROR_INTERNET_INVALID_URL}));

TEST_F(WinInetTest, CrackUrlReportsTheSizeABufferNeeds)
{
    // One character too many: 2048 fill the buffer and leave no room for the terminator.
    const std::string longHost(2048, 'h');
    const std::string url = "https://" + longHost + "/p";
    char host[2048];
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    EXPECT_FALSE(InternetCrackUrlA(url.c_str(), 0, ICU_ESCAPE, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // On this error the length is the size needed, terminator included: 2048 + 1.
    EXPECT_EQ(parts.dwHostNameLength, 2049u);

    // 2047 characters and the terminator fit.
    const std::string fitting = "https://" + longHost.substr(1) + "/p";
    // The failed call left 2049 here, more than the buffer holds, so the true size must be set
    // again.
    parts.dwHostNameLength = sizeof host;
    ASSERT_TRUE(InternetCrackUrlA(fitting.c_str(), 0, ICU_ESCAPE, &parts));
    // On success the length leaves the terminator out.
    EXPECT_EQ(parts.dwHostNameLength, 2047u);
}

TEST_F(WinInetTest, CrackUrlSplitsTheExtraInfoWhenAskedAndPointsIntoTheUrl)
{
    const std::string url = "http://u:p@host:81/path/x?q=1#f";
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    char path[64];
    char extra[64];
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof path;
    // With a buffer for the extra info the path ends before the "?"; without one, as in the cases
    // above, the query stays in the path.
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = sizeof extra;
    // The matching pointers are null. A length other than 0 then asks for the component's position
    // instead of a copy.
    parts.dwHostNameLength = 1;  // a pointer into the URL
    parts.dwSchemeLength = 1;
    parts.dwUserNameLength = 1;
    parts.dwPasswordLength = 1;
    ASSERT_TRUE(InternetCrackUrlA(url.c_str(), 0, 0, &parts));
    EXPECT_EQ(std::string(path), "/path/x");
    EXPECT_EQ(std::string(extra), "?q=1#f");
    EXPECT_EQ(std::string(parts.lpszHostName, parts.dwHostNameLength), "host");
    EXPECT_EQ(parts.lpszHostName, url.c_str() + 11);
    EXPECT_EQ(std::string(parts.lpszScheme, parts.dwSchemeLength), "http");
    EXPECT_EQ(std::string(parts.lpszUserName, parts.dwUserNameLength), "u");
    EXPECT_EQ(std::string(parts.lpszPassword, parts.dwPasswordLength), "p");

    // A URL length bounds what is read: the rest of the text is not part of it.
    parts = {};
    parts.dwStructSize = sizeof parts;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof path;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = sizeof extra;
    ASSERT_TRUE(InternetCrackUrlA(url.c_str(), 24, 0, &parts));
    EXPECT_EQ(std::string(path), "/path/");
    // The buffer still held "?q=1#f" from the first call, so this shows that an absent part is
    // written as an empty text.
    EXPECT_EQ(std::string(extra), "");
}

TEST_F(WinInetTest, CrackUrlRefusesBadArguments)
{
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    // A position inside the URL can only show the text as it stands, and "%20" would have to
    // change.
    parts.dwUrlPathLength = 1;  // decoding needs a buffer of the caller's
    EXPECT_FALSE(InternetCrackUrlA("http://h/a%20b", 0, ICU_ESCAPE, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    parts = {};
    // A structure size other than the real one is refused before a simple, valid URL can succeed.
    parts.dwStructSize = sizeof parts - 8;
    EXPECT_FALSE(InternetCrackUrlA("http://h/", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(InternetCrackUrlA(nullptr, 0, 0, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- Handles and options ------------------------------------------------------------------------

TEST_F(WinInetTest, OptionsHaveDefaultsAndPassToTheHandlesOpenedAfterwards)
{
    HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    DWORD value = 0;
    DWORD length = sizeof value;
    ASSERT_TRUE(InternetQueryOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &value, &length));
    // The defaults in milliseconds: 60 s to connect and, below, 30 s to receive.
    EXPECT_EQ(value, 60000u);
    ASSERT_TRUE(InternetQueryOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, &length));
    EXPECT_EQ(value, 30000u);

    value = 30000;
    // Changed before the connection and the request are opened, because they take over the
    // session's value at that moment.
    ASSERT_TRUE(InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &value, 4));
    HINTERNET connection = InternetConnectA(session, "localhost", 0, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connection, nullptr);
    HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr,
                                         INTERNET_FLAG_SECURE, 0);
    ASSERT_NE(request, nullptr);
    // Cleared, so the 30000 expected next must come from the query and not from the value set
    // above.
    value = 0;
    ASSERT_TRUE(InternetQueryOptionW(request, INTERNET_OPTION_CONNECT_TIMEOUT, &value, &length));
    EXPECT_EQ(value, 30000u);

    // Security flags: a request's own; an https request reports itself secure.
    ASSERT_TRUE(InternetQueryOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &value, &length));
    EXPECT_EQ(value, SECURITY_FLAG_SECURE);
    // The flags are read, extended and written back, the same steps that perform takes.
    value |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ASSERT_TRUE(InternetSetOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &value, 4));
    value = 0;
    ASSERT_TRUE(InternetQueryOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &value, &length));
    EXPECT_EQ(value, SECURITY_FLAG_SECURE | SECURITY_FLAG_IGNORE_UNKNOWN_CA);

    // One row for each refused call: a label for the failure message, the call itself and the
    // error it must leave.
    struct Refusal {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    // Too small for a DWORD. The query in the table gets it by reference and has to replace it
    // with the needed size.
    DWORD small = 2;
    const std::vector<Refusal> refusals = {
        {"security flags of a session",
         [&] { return InternetSetOptionW(session, INTERNET_OPTION_SECURITY_FLAGS, &value, 4); },
         ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"a value of 2 bytes",
         [&] { return InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &value, 2); },
         ERROR_INTERNET_BAD_OPTION_LENGTH},
        {"an unknown option", [&] { return InternetSetOptionW(session, 99, &value, 4); },
         ERROR_INTERNET_INVALID_OPTION},
        {"a query into 2 bytes",
         [&] {
             return InternetQueryOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &value, &small);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"status before the request was sent",
         [&] {
             // A size of its own keeps this failing call from changing the length that the queries
             // further down use.
             DWORD size = sizeof value;
             return HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, &value, &size, nullptr);
         },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"data before the request was sent",
         [&] { return InternetQueryDataAvailable(request, &value, 0, 0); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"sending on a connection handle",
         [&] { return HttpSendRequestA(connection, nullptr, 0, nullptr, 0); },
         ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"connecting a request handle",
         [&] {
             // Opening calls return a handle, so it is turned into a BOOL: false means refused, as
             // for the other rows.
             return InternetConnectA(request, "h", 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                     0) != nullptr;
         },
         ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"an unknown handle",
         [&] { return HttpSendRequestA(reinterpret_cast<HINTERNET>(0x1234), nullptr, 0, nullptr, 0); },
         ERROR_INVALID_HANDLE},
        {"a verb with a line end",
         [&] {
             // A line end in the verb would end the request line early and let the rest pass as a
             // header.
             return HttpOpenRequestA(connection, "GET / HTTP/1.1\r\nX:", "/", nullptr, nullptr,
                                     nullptr, 0, 0) != nullptr;
         },
         ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        // Cleared for each row, because several neighbouring rows expect the same error and a
        // leftover one would hide a call that sets none.
        SetLastError(0);
        EXPECT_FALSE(r.call()) << r.what;
        EXPECT_EQ(GetLastError(), r.error) << r.what;
    }
    // The refused query reported the 4 bytes it needs.
    EXPECT_EQ(small, 4u);

    EXPECT_TRUE(InternetCloseHandle(request));
    EXPECT_TRUE(InternetCloseHandle(connection));
    EXPECT_TRUE(InternetCloseHandle(session));
    // Closed handles must be refused for queries and also for a second close.
    for (HINTERNET closed : {request, session}) {
        EXPECT_FALSE(InternetQueryOptionW(closed, INTERNET_OPTION_CONNECT_TIMEOUT, &value, &length));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(InternetCloseHandle(closed));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(WinInetTest, ResetClosesEveryHandle)
{
    HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(qvsim::openWinInetHandles(), 1u);
    qvsim::reset();
    EXPECT_EQ(qvsim::openWinInetHandles(), 0u);
    // The old handle value must be invalid after the reset, not merely missing from the count.
    EXPECT_FALSE(InternetCloseHandle(session));
}

// ---- Exchanges over plain HTTP ----------------------------------------------------------------

class ExchangeTest : public WinInetTest {
protected:
    Call callTo(const LoopbackServer& server, const std::string& path = "/")
    {
        Call call;
        call.port = server.port();
        call.path = path;
        return call;
    }

    // Performs the call and gives the one request the server received.
    static ReceivedRequest exchangeOnce(const LoopbackServer& server, const Call& call,
                                        Outcome& outcome)
    {
        outcome = qvtest::perform(call);
        EXPECT_EQ(outcome.error, 0u) << call.method << " " << outcome.failedCall;
        // The server records a request before it answers, so after a successful exchange the entry
        // is already there.
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u) << call.method;
        // The expectations above do not end the function, so an empty list must not reach front().
        return requests.empty() ? ReceivedRequest{} : requests.front();
    }
};

TEST_F(ExchangeTest, GetSendsOnlyTheCallersHeadersAndReadsTheResponse)
{
    // Larger than the 16384-byte buffer in perform, so reading it takes at least 7 reads.
    const std::string body(100000, 'b');
    LoopbackServer server([&](const ReceivedRequest&) {
        // Two blanks after one colon and none after the other show whether the raw headers keep
        // the server's spacing.
        return qvtest::send(qvtest::response("200 OK", {"X-Reply:  two blanks", "X-Other:v"}, body));
    });
    Call call = callTo(server, "/api/v1/ping?x=1");
    call.headers = "X-Caller: one\r\nAuthorization: Sig abc\r\n";
    Outcome outcome;
    const ReceivedRequest r = exchangeOnce(server, call, outcome);
    EXPECT_EQ(r.requestLine, "GET /api/v1/ping?x=1 HTTP/1.1");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The whole list is compared, in order, so an extra header such as Accept would fail the test.
    EXPECT_EQ(r.headerLines, (std::vector<std::string>{"Host: " + host,
                                                       "User-Agent: Quorvane",
                                                       "X-Caller: one",
                                                       "Authorization: Sig abc"}));
    EXPECT_TRUE(r.body.empty());

    EXPECT_EQ(outcome.statusCode, "200");
    EXPECT_EQ(outcome.statusText, "OK");
    // The last two lines are those that response() appends after the given headers.
    EXPECT_EQ(outcome.rawHeaders,
              rawHeaders({"HTTP/1.1 200 OK", "X-Reply:  two blanks", "X-Other:v",
                          "Content-Length: 100000", "Connection: close"}));
    EXPECT_EQ(outcome.body, body);
    EXPECT_GT(outcome.reads, 1);
}

// A header with an empty value is one of the caller's headers like any other: it goes out,
// also where its name is one the exchange would otherwise add or leave out itself.
TEST_F(ExchangeTest, HeadersWithAnEmptyValueAreSentAsGiven)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, ""));
    });
    Call call = callTo(server);
    // The values are a blank, nothing at all, and blanks with a tab; the last header has a real
    // value for comparison.
    call.headers = "Cookie: \r\nX-Empty:\r\nAccept:  \t\r\nX-Full: v\r\n";
    Outcome outcome;
    const ReceivedRequest r = exchangeOnce(server, call, outcome);
    std::vector<std::string> names;
    // Cuts each line at its colon, so this comparison covers names and order and leaves the values
    // to the checks below.
    for (const std::string& line : r.headerLines) names.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Cookie", "X-Empty", "Accept",
                                               "X-Full"}));
    // header() trims the values, so one empty string means that the header arrived exactly once
    // and without a value.
    for (const char* name : {"Cookie", "X-Empty", "Accept"})
        EXPECT_EQ(r.header(name), std::vector<std::string>{""}) << name;
    EXPECT_EQ(r.header("X-Full"), std::vector<std::string>{"v"});
}

TEST_F(ExchangeTest, PostSendsTheBodyAsItIsWithoutExpect)
{
    std::string body(2 * 1024 * 1024, '\0');
    // Multiplying by an odd number takes the low byte through all 256 values, so the body contains
    // NUL, CR and LF. Code that treats it as text or as a C string would damage it.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    LoopbackServer server([](const ReceivedRequest& r) {
        return qvtest::send(qvtest::response("201 Created", {}, "got " + std::to_string(r.body.size())));
    });
    Call call = callTo(server, "/api/v1/auth");
    call.method = "POST";
    // The caller names its own User-Agent, which must replace the agent given to InternetOpenA and
    // not be sent beside it.
    call.headers = "Content-Type: application/json\r\nUser-Agent: Other/1.0\r\n";
    call.body = body;
    Outcome outcome;
    const ReceivedRequest r = exchangeOnce(server, call, outcome);
    EXPECT_EQ(r.requestLine, "POST /api/v1/auth HTTP/1.1");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
    EXPECT_EQ(r.header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.header("User-Agent"), std::vector<std::string>{"Other/1.0"});
    // An HTTP library may announce a large upload with "Expect: 100-continue" and wait for an
    // interim answer, which this server does not send.
    EXPECT_TRUE(r.header("Expect").empty());
    EXPECT_TRUE(r.header("Accept").empty());
    EXPECT_EQ(outcome.statusCode, "201");
    EXPECT_EQ(outcome.body, "got " + std::to_string(body.size()));
}

TEST_F(ExchangeTest, MethodsAreSentAsGivenAndABodyOnlyWhereOneBelongs)
{
    struct Case {
        const char* method;
        const char* body;
        const char* contentLength;  // null: no Content-Length header
    };
    // With an empty body PUT and POST still state a length of 0, while DELETE and HEAD send no
    // length. PATCH carries "x=1", 3 bytes.
    for (const Case& c : {Case{"PUT", "", "0"}, Case{"POST", "", "0"}, Case{"DELETE", "", nullptr},
                          Case{"PATCH", "x=1", "3"}, Case{"HEAD", "", nullptr}}) {
        // A HEAD response announces a length but carries no body.
        LoopbackServer server([](const ReceivedRequest& r) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            const bool head = r.requestLine.rfind("HEAD", 0) == 0;
            // The client must not wait for the 10 announced bytes, and its body must stay empty.
            return qvtest::send(head ? "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"
                                     : qvtest::response("200 OK", {}, "done"));
        });
        Call call = callTo(server, "/r");
        call.method = c.method;
        call.body = c.body;
        Outcome outcome;
        const ReceivedRequest r = exchangeOnce(server, call, outcome);
        EXPECT_EQ(r.requestLine, std::string(c.method) + " /r HTTP/1.1");
        EXPECT_EQ(r.header("Content-Length"),
                  c.contentLength ? std::vector<std::string>{c.contentLength}
                                  : std::vector<std::string>{})
            << c.method;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(outcome.body, std::string(c.method) == "HEAD" ? "" : "done");
    }
}

TEST_F(ExchangeTest, ObjectNameCharactersThatCannotGoOnTheRequestLineAreEncoded)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, ""));
    });
    // The blank, the two bytes of the UTF-8 letter and the quotes have to be encoded byte by byte.
    // The "?", "&" and "=" keep their meaning, and "%41" must not become "%2541".
    const Outcome outcome = qvtest::perform(callTo(server, "/a b/\xC3\xA9?q=\"x\"&r=%41"));
    ASSERT_EQ(outcome.error, 0u) << outcome.failedCall;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].requestLine, "GET /a%20b/%C3%A9?q=%22x%22&r=%41 HTTP/1.1");
}

TEST_F(ExchangeTest, StatusLineAndHeadersOfTheFinalResponse)
{
    struct Case {
        std::string answer;
        std::string code, text, raw;
    };
    // Repeated headers are kept in order, a missing reason text gives an empty status text, and an
    // HTTP/1.0 answer without a length ends when the connection closes. The interim 100 response
    // must leave no trace: only the status and headers of the 200 count.
    const std::vector<Case> cases = {
        {"HTTP/1.1 404 Not Found Here\r\nA: 1\r\nA: 2\r\nContent-Length: 0\r\n\r\n", "404",
         "Not Found Here",
         rawHeaders({"HTTP/1.1 404 Not Found Here", "A: 1", "A: 2", "Content-Length: 0"})},
        {"HTTP/1.1 204\r\n\r\n", "204", "", rawHeaders({"HTTP/1.1 204"})},
        {"HTTP/1.0 503 Busy\r\n\r\nbody", "503", "Busy", rawHeaders({"HTTP/1.0 503 Busy"})},
        {"HTTP/1.1 100 Continue\r\nX: interim\r\n\r\nHTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\n",
         "200", "Fine", rawHeaders({"HTTP/1.1 200 Fine", "Content-Length: 0"})},
    };
    for (const Case& c : cases) {
        // The server lives for one case and takes the case by reference, so it is gone before the
        // loop moves on.
        LoopbackServer server([&](const ReceivedRequest&) { return qvtest::send(c.answer); });
        const Outcome outcome = qvtest::perform(callTo(server));
        ASSERT_EQ(outcome.error, 0u) << c.answer << outcome.failedCall;
        EXPECT_EQ(outcome.statusCode, c.code);
        EXPECT_EQ(outcome.statusText, c.text);
        EXPECT_EQ(outcome.rawHeaders, c.raw);
    }
}

TEST_F(ExchangeTest, FailuresOfTheConnectionMapToWinInetErrors)
{
    struct Case {
        const char* what;
        qvtest::Answer answer;
        DWORD error;
    };
    // The last case announces 10 bytes and sends 3. Like the others it must fail in
    // HttpSendRequestA, so the body has to be received in full before that call returns.
    const std::vector<Case> cases = {
        {"closed without a word", qvtest::send(""), ERROR_INTERNET_CONNECTION_ABORTED},
        {"reset", qvtest::reset(), ERROR_INTERNET_CONNECTION_RESET},
        {"not HTTP", qvtest::send("hello there\r\n\r\n"), ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"body cut short", qvtest::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
         ERROR_INTERNET_CONNECTION_ABORTED},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&](const ReceivedRequest&) { return c.answer; });
        const Outcome outcome = qvtest::perform(callTo(server));
        EXPECT_EQ(outcome.failedCall, "HttpSendRequestA") << c.what;
        EXPECT_EQ(outcome.error, c.error) << c.what;
    }
}

TEST_F(ExchangeTest, RefusedPortCannotConnect)
{
    Call call;
    // A loopback port on which nothing listens, so the connection is refused at once instead of
    // timing out.
    call.port = qvtest::unusedLoopbackPort();
    const Outcome outcome = qvtest::perform(call);
    // InternetConnectA only makes a handle; the connection is first tried when the request is
    // sent.
    EXPECT_EQ(outcome.failedCall, "HttpSendRequestA");
    EXPECT_EQ(outcome.error, ERROR_INTERNET_CANNOT_CONNECT);
}

TEST_F(ExchangeTest, HostNameThatNoLookupCouldResolve)
{
    Call call;
    // The slash and the at sign would move the host's limits if the name were pasted into a URL:
    // after the "@" another host could be read. The whole text has to fail as a name.
    call.host = "bad host/x@y";
    call.port = 80;
    const Outcome outcome = qvtest::perform(call);
    EXPECT_EQ(outcome.error, ERROR_INTERNET_NAME_NOT_RESOLVED);
}

TEST_F(ExchangeTest, ServerSilentLongerThanTheReceiveTimeoutTimesOut)
{
    LoopbackServer server([](const ReceivedRequest&) { return qvtest::silent(); });
    Call call = callTo(server);
    // Goes onto the request through perform and is far below the 5000 ms that Call has by default.
    call.receiveTimeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = qvtest::perform(call);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.failedCall, "HttpSendRequestA");
    EXPECT_EQ(outcome.error, ERROR_INTERNET_TIMEOUT);
    // Slightly less than the 300 ms set, which leaves room for timer rounding; an answer well
    // before that would not be a time-out.
    EXPECT_GE(waited, std::chrono::milliseconds(280));
    // Far below the 30 s default, with room for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(ExchangeTest, ConnectTimeoutBoundsTheTlsHandshake)
{
    // A plain server that never answers the TLS client's hello.
    LoopbackServer server([](const ReceivedRequest&) { return qvtest::silent(); });
    // The server has no certificate, so it reads the TLS hello as plain text and keeps waiting for
    // the blank line that ends an HTTP head.
    Call call = callTo(server);
    call.secure = true;
    // Only the connect limit is shortened; the receive limit stays at 5000 ms.
    call.connectTimeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = qvtest::perform(call);
    EXPECT_EQ(outcome.error, ERROR_INTERNET_TIMEOUT);
    // Far below the 60 s default connect time-out, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ExchangeTest, RequestsGoThroughTheProxyUnlessTheHostIsBypassed)
{
    // Proxy and origin answer with different bodies, so the body shows which way a request went.
    LoopbackServer proxy([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, "from proxy"));
    });
    LoopbackServer origin([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, "from origin"));
    });
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());

    struct Case {
        std::string proxy, bypass, host;
        INTERNET_PORT port;
        std::string body;
    };
    // The first two cases must use the proxy; in the second the entry for https has to be passed
    // over and "*.other" does not match. The last two must go directly: "<local>" covers a host
    // name without a dot, and "LOCAL*" matches "localhost" whatever the case, as the second entry
    // after a semicolon and a blank.
    const std::vector<Case> cases = {
        {proxyAddress, "", "service.test", 8080, "from proxy"},
        {"https=127.0.0.1:1 http=" + proxyAddress, "*.other", "service.test", 8080, "from proxy"},
        {proxyAddress, "<local>", "localhost", origin.port(), "from origin"},
        {proxyAddress, "x.test; LOCAL*", "localhost", origin.port(), "from origin"},
    };
    for (const Case& c : cases) {
        Call call;
        call.proxy = c.proxy;
        call.bypass = c.bypass;
        call.host = c.host;
        call.port = c.port;
        call.path = "/p?q=1";
        const Outcome outcome = qvtest::perform(call);
        ASSERT_EQ(outcome.error, 0u) << c.proxy << " " << outcome.failedCall;
        EXPECT_EQ(outcome.body, c.body) << c.proxy << " / " << c.bypass;
    }
    const auto requests = proxy.requests();
    // One for each of the two cases that go through the proxy; a bypassed request that reached it
    // would raise the count.
    ASSERT_EQ(requests.size(), 2u);
    // A proxy gets the full URL on the request line, while an origin server gets just the path.
    EXPECT_EQ(requests[0].requestLine, "GET http://service.test:8080/p?q=1 HTTP/1.1");
    // Nothing of curl's own goes to the proxy either.
    EXPECT_EQ(requests[0].headerLines,
              (std::vector<std::string>{"Host: service.test:8080", "User-Agent: Quorvane"}));
}

// ---- Injected failures ------------------------------------------------------------------------

TEST_F(ExchangeTest, InjectedErrorsFailTheNamedFunction)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, "body"));
    });
    // The functions stand in the order in which perform first calls them, so each failure is met
    // after the earlier steps have succeeded. InternetSetOptionW therefore fails at the connect
    // time-out.
    for (const auto& [function, error] : std::vector<std::pair<std::string, DWORD>>{
             {"InternetOpenA", ERROR_NOT_ENOUGH_MEMORY},
             {"InternetSetOptionW", ERROR_INTERNET_INVALID_OPTION},
             {"InternetConnectA", ERROR_INTERNET_CANNOT_CONNECT},
             {"HttpOpenRequestA", ERROR_INTERNET_INTERNAL_ERROR},
             {"InternetQueryOptionW", ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
             {"HttpSendRequestA", ERROR_INTERNET_SEC_CERT_NO_REV},
             {"HttpSendRequestA", ERROR_INTERNET_SEC_CERT_REV_FAILED},
             {"HttpSendRequestA", ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
             {"HttpQueryInfoA", ERROR_HTTP_INVALID_QUERY_REQUEST},
             {"InternetQueryDataAvailable", ERROR_INTERNET_CONNECTION_RESET},
             {"InternetReadFile", ERROR_INTERNET_TIMEOUT}}) {
        qvsim::injectFailure(function, error);
        Call call = callTo(server);
        call.securityFlags = SECURITY_FLAG_IGNORE_REVOCATION;  // so that the flags are queried
        const Outcome outcome = qvtest::perform(call);
        // perform names the call that failed, which shows that the error struck the chosen
        // function and not one before it.
        EXPECT_EQ(outcome.failedCall, function);
        EXPECT_EQ(outcome.error, error) << function;
        // Only the next call failed.
        EXPECT_EQ(qvtest::perform(call).error, 0u) << function;
    }
    // perform does not crack URLs, so this function needs a call of its own.
    qvsim::injectFailure("InternetCrackUrlA", ERROR_INTERNET_INVALID_URL);
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    EXPECT_FALSE(InternetCrackUrlA("http://h/", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
    HINTERNET session = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // Tested apart from the table, because perform ignores the results of its closing calls.
    qvsim::injectFailure("InternetCloseHandle", ERROR_INTERNET_INTERNAL_ERROR);
    EXPECT_FALSE(InternetCloseHandle(session));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INTERNAL_ERROR);
    // The failed close left the handle open, so closing it again works, and the fixture finds no
    // open handle at the end.
    EXPECT_TRUE(InternetCloseHandle(session));
}

TEST_F(ExchangeTest, QueuedStatusCodeTextsAnswerOneCallEach)
{
    LoopbackServer server([](const ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {}, ""));
    });
    qvsim::queueWinInetStatusCodeText("abc");
    // More than 32 bits can hold, and like "abc" a text that no real status line would give, for
    // callers that turn the code into a number.
    qvsim::queueWinInetStatusCodeText("99999999999");
    std::vector<std::string> codes;
    // Each exchange asks for the status code twice, once for the size and once for the text, yet
    // uses up one queued entry. The third finds none left and gets the server's 200.
    for (int i = 0; i < 3; ++i) codes.push_back(qvtest::perform(callTo(server)).statusCode);
    EXPECT_EQ(codes, (std::vector<std::string>{"abc", "99999999999", "200"}));
}

// ---- TLS ----------------------------------------------------------------------------------------

using TlsTest = WinInetTest;

TEST_F(TlsTest, CertificateChecksAndTheFlagsThatForgiveOneKindEach)
{
    struct Case {
        const char* what;
        const TestCertificate* certificate;
        DWORD flags;
        DWORD error;
        // These defaults fit most rows, so a row names a host or the trust setting only where it
        // differs.
        const char* host = "localhost";
        bool trustTestCa = true;
    };
    const TestPki& pki = TestPki::shared();
    // Used in many rows, mainly to show that forgiving the issuer does not forgive an expired date
    // or a wrong name.
    const DWORD unknownCa = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    // Each fault appears without a flag and with the flag that forgives it. Where a self-signed
    // certificate is also expired or made for another name, the unknown-CA flag removes the first
    // fault and the second must still be reported.
    const std::vector<Case> cases = {
        {"valid", &pki.server(), 0, 0},
        {"valid, by address", &pki.server(), 0, 0, "127.0.0.1"},
        {"valid, test CA not trusted", &pki.server(), 0, ERROR_INTERNET_INVALID_CA, "localhost",
         false},
        {"unknown issuer", &pki.unknownIssuer(), 0, ERROR_INTERNET_INVALID_CA},
        {"unknown issuer forgiven", &pki.unknownIssuer(), unknownCa, 0},
        {"self-signed", &pki.selfSigned(), 0, ERROR_INTERNET_INVALID_CA},
        {"self-signed forgiven", &pki.selfSigned(), unknownCa, 0},
        {"expired", &pki.expired(), 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"expired, CA flag", &pki.expired(), unknownCa, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"expired self-signed, CA flag", &pki.selfSignedExpired(), unknownCa,
         ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"expired, date flag", &pki.expired(), SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, 0},
        {"other name", &pki.otherName(), 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"other name, CA flag", &pki.otherName(), unknownCa, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"other name, by address", &pki.otherName(), unknownCa, ERROR_INTERNET_SEC_CERT_CN_INVALID,
         "127.0.0.1"},
        {"other name self-signed, CA flag", &pki.selfSignedOtherName(), unknownCa,
         ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"other name, name flag", &pki.otherName(), SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0},
    };
    for (const Case& c : cases) {
        // Set anew for each case, so the one that does not trust the test CA has no effect on
        // those after it.
        qvsim::setWinInetCaFile(c.trustTestCa ? pki.ca().certPath : "");
        LoopbackServer server(
            [](const ReceivedRequest&) {
                return qvtest::send(qvtest::response("200 OK", {}, "secret"));
            },
            c.certificate);
        Call call;
        // The certificate is checked against this name, so the same server is reached as
        // "localhost" or by address.
        call.host = c.host;
        call.port = server.port();
        call.secure = true;
        call.securityFlags = c.flags;
        const Outcome outcome = qvtest::perform(call);
        EXPECT_EQ(outcome.error, c.error) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(outcome.body, "secret") << c.what;
        } else {
            EXPECT_EQ(outcome.failedCall, "HttpSendRequestA") << c.what;
            // The handshake has to fail before any HTTP is sent, so nothing of the request reaches
            // a server whose certificate was refused.
            EXPECT_TRUE(server.requests().empty()) << c.what;
        }
    }
}

}  // namespace
