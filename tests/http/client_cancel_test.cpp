// A request given up while its HTTPS exchange waits in each of its steps, on both clients: the
// client raises RequestCancelledException at once, and the request leaves nothing behind: no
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
                    nc::Url("https://127.0.0.1:" + std::to_string(server->port()) + "/api"), 60);
    if (c.stall == Stall::RequestBody) request.body.assign(kLargeBody, 'x');
    request.cancel = token;

    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool mayEnd = false;
    Caught raised;
    std::thread requester([&] {
        {
            const auto client = makeClient(c.client);
            raised = qvtest::caught<nc::http::Exception>([&] { client->SendRequest(request); });
        }
        std::unique_lock lock(mutex);
        returned = true;
        changed.notify_all();
        changed.wait(lock, [&] { return mayEnd; });
    });

    const std::string stalled = server->waitUntilStalled(std::chrono::seconds(20));
    if (!stalled.empty()) failures += stalled + "\n";
    const auto cancelled = std::chrono::steady_clock::now();
    token->cancel();
    {
        std::unique_lock lock(mutex);
        // The request's own deadline (60 s) bounds the wait.
        changed.wait(lock, [&] { return returned; });
    }
    const auto took = std::chrono::steady_clock::now() - cancelled;
    if (took > std::chrono::seconds(2))
        failures += "returned " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                    " ms after the cancel\n";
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
