// A request given up while its HTTPS exchange waits in each of its steps, on both clients: the
// client raises RequestCancelledException at once (long before the request's own deadline), and
// the client's destruction after it does not wait either; the request leaves nothing behind: no
// thread or socket, and (where the build has LeakSanitizer) no memory, also of OpenSSL's state of
// the thread that sent it.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/client_factory.h"
#include "http/exceptions.h"
#include "http/legacy_client.h"
#include "platform/sim/wininet.h"
#include "runtime/request_cancel.h"
#include "storage/configuration.h"
#include "tests/http/stalling_tls_server.h"
#include "tests/support/exit_leak_check.h"
#include "tests/support/process_resources.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"

namespace {

using nc::http::Request;
using qvtest::Caught;
using qvtest::StallingTlsServer;
using Stall = StallingTlsServer::Stall;

const qvtest::TestPki& trustedPki()
{
    return qvtest::TestPki::shared();
}

enum class ClientKind { Async, WinInet };

struct Case {
    const char* name;
    ClientKind client;
    Stall stall;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

using Clock = std::chrono::steady_clock;

// The cancel ends SendRequest within 20 ms on a quiet machine (the asynchronous client's writing
// step within 100 ms: it drops its copy of the 16 MiB body with the given-up exchange), within
// 2.2 s beside four busy loops and another test program on two cores. A cancel that ends nothing
// shows as the request's own deadline, 60 s later; the bound lies between the two, with room for
// a loaded machine.
constexpr auto kCancelBound = std::chrono::seconds(20);
// The client's destruction after the cancelled request takes under 15 ms on a quiet machine; one
// that waits for what the cancel should have ended would wait for that deadline too.
constexpr auto kTeardownBound = std::chrono::seconds(20);
constexpr auto kRequestDeadlineSeconds = 60;

long long milliseconds(Clock::duration span)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// Far more than the kernel buffers of both ends hold together.
constexpr std::size_t kLargeBody = 16 * 1024 * 1024;

std::shared_ptr<nc::http::Client> makeClient(ClientKind kind)
{
    if (kind == ClientKind::Async)
        return nc::http::createClient("", "", false, std::nullopt, trustedPki().ca().certPath);
    nc::Configuration configuration;
    configuration.legacy_http_communication = true;
    return nc::http::createLegacyClient(configuration);
}

// Sends the case's request on a thread of its own, as a tile's thread does, and cancels it once
// the exchange waits in the case's step. `beforeThreadEnds` runs after the request has returned
// and its client is gone, before the thread ends. What went wrong, "" when nothing.
std::string cancelInStep(const Case& c, const std::function<void()>& beforeThreadEnds)
{
    const qvtest::ResourceBaseline baseline;
    std::string failures;
    auto token = std::make_shared<nc::RequestCancel>();
    std::optional<StallingTlsServer> server(std::in_place, c.stall, trustedPki().server());
    Request request(c.stall == Stall::RequestBody ? "POST" : "GET",
                    nc::Url("https://127.0.0.1:" + std::to_string(server->port()) + "/api"),
                    kRequestDeadlineSeconds);
    if (c.stall == Stall::RequestBody) request.body.assign(kLargeBody, 'x');
    request.cancel = token;

    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool mayEnd = false;
    Caught raised;
    // When SendRequest returned, and when the client was gone after it.
    Clock::time_point sendReturned;
    Clock::time_point clientGone;
    std::thread requester([&] {
        Clock::time_point sent;
        {
            const auto client = makeClient(c.client);
            raised = qvtest::caught<nc::http::Exception>([&] { client->SendRequest(request); });
            sent = Clock::now();
        }
        const Clock::time_point gone = Clock::now();
        std::unique_lock lock(mutex);
        sendReturned = sent;
        clientGone = gone;
        returned = true;
        changed.notify_all();
        changed.wait(lock, [&] { return mayEnd; });
    });

    const std::string stalled = server->waitUntilStalled(std::chrono::seconds(20));
    if (!stalled.empty()) failures += stalled + "\n";
    const Clock::time_point cancelled = Clock::now();
    token->cancel();
    {
        std::unique_lock lock(mutex);
        // The request's own deadline bounds the wait.
        changed.wait(lock, [&] { return returned; });
    }
    if (sendReturned - cancelled > kCancelBound)
        failures += "SendRequest returned " + std::to_string(milliseconds(sendReturned - cancelled)) +
                    " ms after the cancel\n";
    if (clientGone - sendReturned > kTeardownBound)
        failures += "the client took " + std::to_string(milliseconds(clientGone - sendReturned)) +
                    " ms to go after the cancelled request\n";
    if (raised.type != typeid(nc::http::RequestCancelledException) || raised.code != 1436)
        failures += "raised " + std::string(raised.type.name()) + " (" +
                    std::to_string(raised.code) + "): " + raised.message + "\n";
    server.reset();

    beforeThreadEnds();
    {
        const std::lock_guard lock(mutex);
        mayEnd = true;
    }
    changed.notify_all();
    requester.join();
    const std::string left = baseline.leftBehind();
    if (!left.empty()) failures += "left behind: " + left + "\n";
    return failures;
}

class CancelledRequestTest : public qvtest::SimulatedMachineTest,
                             public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        trustedPki();  // made once per program, before the resources are counted
        std::thread([] {}).join();  // starts what a sanitizer runs beside the first thread
        SimulatedMachineTest::SetUp();
        qvsim::setWinInetCaFile(trustedPki().ca().certPath);
    }
};

TEST_P(CancelledRequestTest, EndsAtOnceAndLeavesNothingBehind)
{
    const Case& c = GetParam();
    if (!qvtest::leakCheckBuilt()) {
        EXPECT_EQ(cancelInStep(c, [] {}), "");
        return;
    }
    {
        qvtest::StderrCapture capture;
        ASSERT_FALSE(qvtest::leaksFound()) << "blocks leaked before the request:\n"
                                           << capture.text();
    }
    // The thread that sent the request may end only after the process has begun to exit: a
    // thread of the module hands back its module reference before OpenSSL's handler of the
    // thread's end runs, and the host may then unload the module and exit. OpenSSL's clean-up at
    // exit ends that handling, and what the thread still holds of OpenSSL is then never freed.
    // The child process plays that exit before the thread ends; the leak check follows.
    EXPECT_EQ(qvtest::inChildProcess([&] {
                  std::string failures = cancelInStep(c, [] { OPENSSL_cleanup(); });
                  if (qvtest::leaksFound()) failures += "blocks leaked (the report is above)\n";
                  return failures;
              }),
              "");
}

const std::vector<Case> kCases = {
    {"AsyncConnecting", ClientKind::Async, Stall::Connect},
    {"AsyncInTheHandshake", ClientKind::Async, Stall::Handshake},
    {"AsyncWriting", ClientKind::Async, Stall::RequestBody},
    {"AsyncWaitingForTheAnswer", ClientKind::Async, Stall::Answer},
    {"AsyncReadingTheAnswer", ClientKind::Async, Stall::ResponseBody},
    {"WinInetConnecting", ClientKind::WinInet, Stall::Connect},
    {"WinInetInTheHandshake", ClientKind::WinInet, Stall::Handshake},
    {"WinInetWriting", ClientKind::WinInet, Stall::RequestBody},
    {"WinInetWaitingForTheAnswer", ClientKind::WinInet, Stall::Answer},
    {"WinInetReadingTheAnswer", ClientKind::WinInet, Stall::ResponseBody},
};

INSTANTIATE_TEST_SUITE_P(EveryStep, CancelledRequestTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
