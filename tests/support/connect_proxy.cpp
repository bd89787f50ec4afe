/*
 * Joins the parts of the test proxy behind its public class: a listener hands each accepted socket
 * to the connection code with a number and a recorder, and the recorder logs the request. The log
 * also holds the settings, so a test's change to credentials or faults and the connections'
 * requests meet in that one object.
 */
#include "tests/support/connect_proxy.h"

#include <openssl/evp.h>

#include <atomic>

#include "tests/support/proxy_connection.h"
#include "tools/testserver/io_pool.h"
#include "tools/testserver/loopback_listener.h"
#include "tools/testserver/record_log.h"

namespace qvtest {
namespace {

std::string base64(const std::string& text)
{
    // Four characters for each started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock writes: 14 bytes need 4 * 5 + 1 = 21. The returned length, here 20, leaves
    // the NUL out, so the resize drops it.
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

}  // namespace

struct ConnectProxy::Impl {
    Impl()
        : recorder([this](const ProxyRequest& request) { return log.record(request); }),
          listener(pool.context(), [this](boost::asio::ip::tcp::socket socket) {
              serveProxyConnection(std::move(socket), ++accepted, recorder);
          })
    {
    }

    // Stopped here, while the members are all still alive, because connections use the log,
    // recorder and counter.
    ~Impl() { pool.stop(); }

    // Declared before the pool: connections use them until the pool's context is gone.
    qvtestserver::ScriptedLog<ProxyRequest, ProxySettings> log;
    ProxyRecorder recorder;
    std::atomic<std::uint64_t> accepted{0};

    qvtestserver::IoPool pool;
    qvtestserver::LoopbackListener listener;
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const { return impl_->listener.port(); }

void ConnectProxy::requireCredentials(const std::string& user, const std::string& password)
{
    impl_->log.changeScript(
        [&](ProxySettings& settings) { settings.credentials = base64(user + ":" + password); });
}

void ConnectProxy::setFaults(ProxyFaults faults)
{
    impl_->log.changeScript([&](ProxySettings& settings) { settings.faults = std::move(faults); });
}

std::vector<ProxyRequest> ConnectProxy::requests() const { return impl_->log.records(); }

bool ConnectProxy::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    return impl_->log.waitFor(count, timeout);
}

std::size_t ConnectProxy::connections() const { return impl_->accepted.load(); }

void ConnectProxy::clear() { impl_->log.clear(); }

}  // namespace qvtest
