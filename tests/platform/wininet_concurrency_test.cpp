// The WinINet stand-in used from several threads at once: exchanges over one shared session
// handle, and a request handle closed while its exchange waits on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/wininet.h"
#include "platform/wininet.h"
#include "tests/platform/wininet_client.h"
#include "tests/platform/wininet_server.h"

namespace {

using qvtest::LoopbackServer;
using qvtest::ReceivedRequest;

using WinInetConcurrencyTest = qvtest::WinInetTest;

// Session and server are shared, while each round opens its own connection and request. The server
// handles one connection at a time, so the parallelism tested here is the client's.
TEST_F(WinInetConcurrencyTest, ThreadsShareOneSessionEachWithItsOwnRequests)
{
    LoopbackServer server([](const ReceivedRequest& r) {
        return qvtest::send(qvtest::response("200 OK", {}, "echo " + r.requestLine));
    });
    HINTERNET session = InternetOpenA("Quorvane", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    constexpr int kThreads = 6;
    constexpr int kRounds = 5;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Each thread writes a different value, 5000 to 5005, so the shared session's
                // option changes while other threads open handles from it. Any of them is long
                // enough for a loopback exchange.
                DWORD timeout = 5000 + static_cast<DWORD>(t);
                if (!InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, 4))
                    continue;
                HINTERNET connection = InternetConnectA(session, "127.0.0.1", server.port(),
                                                        nullptr, nullptr, INTERNET_SERVICE_HTTP,
                                                        0, 0);
                // The path is unique to thread and round, and the server echoes it. Thread 2 in
                // round 3 must read "echo GET /t2/3 HTTP/1.1", so a response delivered to the
                // wrong request is not counted.
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(round);
                HINTERNET request = HttpOpenRequestA(connection, "GET", path.c_str(), nullptr,
                                                     nullptr, nullptr, 0, 0);
                std::string body;
                if (HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
                    char buffer[256];
                    DWORD read = 0;
                    // The end of the body is a successful read of 0 bytes, so both the result and
                    // the count are needed to stop.
                    while (InternetReadFile(request, buffer, sizeof buffer, &read) && read > 0)
                        body.append(buffer, read);
                }
                InternetCloseHandle(request);
                InternetCloseHandle(connection);
                if (body == "echo GET " + path + " HTTP/1.1") ++good;
            }
        });
    // The threads use locals of this test by reference, so they must end before the counts are
    // read and the session is closed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), kThreads * kRounds);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_TRUE(InternetCloseHandle(session));
}

TEST_F(WinInetConcurrencyTest, ClosingARequestCancelsItsExchange)
{
    LoopbackServer server([](const ReceivedRequest&) { return qvtest::silent(); });
    HINTERNET session = InternetOpenA("Quorvane", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", server.port(), nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request =
        HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);

    // Starts at 0 and is set only when the send fails, so a send that wrongly succeeds fails the
    // comparison below.
    std::atomic<DWORD> error{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        // The last error belongs to the calling thread, so it has to be fetched here and handed
        // over.
        if (!HttpSendRequestA(request, nullptr, 0, nullptr, 0)) error = GetLastError();
    });
    // The server records a request before it falls silent. Waiting for that record makes the close
    // hit an exchange already waiting for its response; after 5 s the loop gives up.
    while (server.requests().empty() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(InternetCloseHandle(request));
    sender.join();
    EXPECT_EQ(error.load(), ERROR_INTERNET_OPERATION_CANCELLED);
    // Far sooner than the default receive time-out of 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
}

}  // namespace
