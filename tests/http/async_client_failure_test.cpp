// The asynchronous client against loopback sockets that fail it in each step before a server
// would answer: refused connections, names that cannot be resolved, and deadlines while
// connecting and during the TLS handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/client_factory.h"
#include "http/exceptions.h"
#include "runtime/log.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::Caught;

// A loopback TCP port that is listened on but never accepted from: connections complete in the
// kernel (while its queue has room) and then hear nothing.
class SilentListener {
public:
    explicit SilentListener(int backlog)
        : fd_(qvtest::listenOnLoopback(backlog)), port_(qvtest::localPort(fd_))
    {
    }
    ~SilentListener()
    {
        for (int fd : fillers_) close(fd);
        close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // Fills the accept queue, so that further connection attempts get no answer to their SYN.
    void fillQueue()
    {
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port_);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            fillers_.push_back(fd);
        }
        usleep(100 * 1000);  // lets the kernel finish the handshakes that fit
    }

    std::string url(const char* scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/x";
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

class AsyncClientFailureTest : public qvtest::SimulatedMachineTest {
protected:
    Caught send(const std::string& url, std::int32_t timeout = 5)
    {
        const auto client = nc::http::createClient("", "", false, std::nullopt, "");
        const nc::http::Request request("GET", nc::Url(url), timeout);
        return qvtest::caught<nc::http::Exception>([&] { client->SendRequest(request); });
    }
};

TEST_F(AsyncClientFailureTest, ARefusedConnectionCannotConnect)
{
    qvtest::StderrCapture capture;
    const std::uint16_t port = qvtest::unusedLoopbackPort();
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const Caught raised =
            send(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_EQ(raised.type, typeid(nc::http::CantConnectException));
        EXPECT_EQ(raised.code, 1327);
        EXPECT_EQ(raised.message.rfind("nc::http::Exception: Connect: ", 0), 0u) << raised.message;
    }
}

TEST_F(AsyncClientFailureTest, ANameTheResolverRefusesCannotBeResolved)
{
    qvtest::StderrCapture capture;
    // An empty label is refused by the resolver itself, without asking a name server.
    const Caught raised = send("https://bad..name/x");
    EXPECT_EQ(raised.type, typeid(nc::http::NameResolutionException));
    EXPECT_EQ(raised.code, 1326);
    EXPECT_EQ(raised.message.rfind("nc::http::Exception: DnsResolve: ", 0), 0u) << raised.message;
}

TEST_F(AsyncClientFailureTest, DeadlinesEndTheStepTheyFallIn)
{
    nc::logging::exchangeLevel(nc::logging::TRACE);
    qvtest::StderrCapture capture;
    {
        // The server's TCP side answers, its TLS side never does.
        SilentListener listener(4);
        const auto start = std::chrono::steady_clock::now();
        const Caught raised = send(listener.url("https"), 1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_EQ(raised.type, typeid(nc::http::SecurityException));
        EXPECT_EQ(raised.code, 1336);
        EXPECT_EQ(raised.message,
                  "nc::http::Exception: SslHandshake: The socket was closed due to a timeout");
    }
    {
        // Plain HTTP: the request is written, no answer comes.
        SilentListener listener(4);
        const Caught raised = send(listener.url("http"), 1);
        EXPECT_EQ(raised.type, typeid(nc::http::TimeoutRecvException));
        EXPECT_EQ(raised.code, 1337);
        EXPECT_EQ(raised.message,
                  "nc::http::Exception: Receive: The socket was closed due to a timeout");
    }
    {
        // A full accept queue: the connection attempt hears nothing.
        SilentListener listener(0);
        listener.fillQueue();
        const Caught raised = send(listener.url("https"), 1);
        EXPECT_EQ(raised.type, typeid(nc::http::TimeoutConnectException));
        EXPECT_EQ(raised.code, 1337);
        EXPECT_EQ(raised.message,
                  "nc::http::Exception: Connect: The socket was closed due to a timeout");
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("SslHandshake - Exiting due to Timeout"), std::string::npos);
    EXPECT_NE(log.find("Connect - Exiting due to Timeout"), std::string::npos);
}

}  // namespace
